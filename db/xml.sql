-- XML database of tovra: the XMLs exchanged with the tax authority.
-- Runs against an empty database of any name: mariadb NAME < db/xml.sql
-- XMLs are kept as raw bytes (UTF-8 text without the XML declaration).

CREATE TABLE doce_xml (
  chave VARCHAR(44) NOT NULL,
  xml_envio_autorizacao LONGBLOB NULL,
  xml_resposta_autorizacao LONGBLOB NULL,
  xml_envio_cancelamento LONGBLOB NULL,
  xml_resposta_cancelamento LONGBLOB NULL,
  xml_envio_cartacorrecao LONGBLOB NULL,
  xml_resposta_cartacorrecao LONGBLOB NULL,
  PRIMARY KEY (chave)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE doce_inutilizacao_xml (
  cnpj VARCHAR(14) NOT NULL,
  ano INT UNSIGNED NOT NULL,
  modelo SMALLINT UNSIGNED NOT NULL,
  serie INT UNSIGNED NOT NULL,
  numero_inicial INT UNSIGNED NOT NULL,
  numero_final INT UNSIGNED NOT NULL,
  xml_envio LONGBLOB NULL,
  xml_resposta LONGBLOB NULL,
  PRIMARY KEY (cnpj, ano, modelo, serie, numero_inicial, numero_final)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
