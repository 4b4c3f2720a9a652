-- Main database of tovra, schema version 9. The daemon brings a version-8
-- database to 9 at start-up (src/app/database.cpp).
-- Runs against an empty database of any name: mariadb NAME < db/main.sql
-- InnoDB and utf8mb4 throughout. Unique keys close the check-then-insert
-- races of the code (one company per CNPJ, one group per code, one
-- configuration and one certificate per company, one document per key,
-- one standby row per company and service).

CREATE TABLE meta_informacoes (
  versao_bd BIGINT UNSIGNED NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

INSERT INTO meta_informacoes (versao_bd) VALUES (9);

CREATE TABLE grupo (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  codigo INT UNSIGNED NOT NULL,
  nome VARCHAR(255) NOT NULL DEFAULT '',
  token VARCHAR(1024) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_grupo_codigo (codigo)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE empresa (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idgrupo BIGINT UNSIGNED NOT NULL,
  cnpj VARCHAR(14) NOT NULL,
  razao_social VARCHAR(255) NOT NULL DEFAULT '',
  uf VARCHAR(2) NOT NULL DEFAULT '',
  email VARCHAR(255) NULL,
  data_alteracao DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uk_empresa_cnpj (cnpj),
  KEY ix_empresa_grupo (idgrupo),
  KEY ix_empresa_uf (uf)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE configuracao (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idempresa BIGINT UNSIGNED NOT NULL,
  modo_emissao TINYINT UNSIGNED NOT NULL,
  versao_documento TINYINT UNSIGNED NOT NULL,
  fuso_horario INT NOT NULL DEFAULT 0,
  ambiente TINYINT UNSIGNED NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_configuracao_empresa (idempresa)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE certificado (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idempresa BIGINT UNSIGNED NOT NULL,
  senha VARCHAR(1024) NOT NULL DEFAULT '',
  dados_pkcs12 LONGBLOB NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_certificado_empresa (idempresa)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE documento_eletronico (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idempresa BIGINT UNSIGNED NOT NULL,
  modelo SMALLINT UNSIGNED NOT NULL,
  serie INT UNSIGNED NOT NULL,
  numero INT UNSIGNED NOT NULL,
  codigo_numerico_interno INT UNSIGNED NOT NULL,
  tipo_emissao TINYINT UNSIGNED NOT NULL,
  situacao SMALLINT UNSIGNED NOT NULL,
  chave VARCHAR(44) NOT NULL,
  data_emissao DATETIME NULL,
  data_autorizacao DATETIME NULL,
  protocolo_autorizacao VARCHAR(32) NULL,
  numero_recibo VARCHAR(64) NULL,
  motivo TEXT NULL,
  data_cancelamento DATETIME NULL,
  protocolo_cancelamento VARCHAR(32) NULL,
  data_autorizacao_carta_correcao DATETIME NULL,
  protocolo_carta_correcao VARCHAR(32) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_documento_chave (chave),
  KEY ix_documento_numeracao (idempresa, modelo, serie, numero),
  KEY ix_documento_emissao (idempresa, modelo, data_emissao),
  KEY ix_documento_situacao (situacao, tipo_emissao)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE impressao (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idempresa BIGINT UNSIGNED NOT NULL,
  chave VARCHAR(44) NOT NULL,
  prioridade SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  enviou TINYINT UNSIGNED NOT NULL DEFAULT 0,
  impressora VARCHAR(255) NULL,
  tipo_documento SMALLINT UNSIGNED NOT NULL,
  copias SMALLINT UNSIGNED NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY ix_impressao_pendentes (idempresa, enviou, impressora, tipo_documento, prioridade),
  KEY ix_impressao_chave (chave, tipo_documento)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE email (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idempresa BIGINT UNSIGNED NOT NULL,
  chave VARCHAR(44) NOT NULL,
  destinatario TEXT NOT NULL,
  cc TEXT NOT NULL,
  cco TEXT NOT NULL,
  anexodanfe TINYINT UNSIGNED NOT NULL DEFAULT 1,
  prioridade SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  enviado BOOLEAN NOT NULL DEFAULT 0,
  tipo_documento SMALLINT UNSIGNED NOT NULL,
  PRIMARY KEY (id),
  KEY ix_email_pendentes (idempresa, enviado, tipo_documento, prioridade),
  KEY ix_email_chave (chave)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE inutilizacao (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  ano INT UNSIGNED NOT NULL,
  modelo SMALLINT UNSIGNED NOT NULL,
  serie INT UNSIGNED NOT NULL,
  idempresa BIGINT UNSIGNED NOT NULL,
  numero_nota_inicial INT UNSIGNED NOT NULL,
  numero_nota_final INT UNSIGNED NOT NULL,
  data_emissao DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  KEY ix_inutilizacao_faixa (idempresa, modelo, serie, numero_nota_inicial, numero_nota_final),
  KEY ix_inutilizacao_emissao (idempresa, data_emissao)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE pedido_cancelamento (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  chave VARCHAR(44) NOT NULL,
  chave_substituta VARCHAR(44) NULL,
  cnpj VARCHAR(14) NOT NULL,
  justificativa VARCHAR(255) NOT NULL DEFAULT '',
  data_pedido DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  data_resposta DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY ix_pedido_chave (chave),
  KEY ix_pedido_pendentes (data_resposta)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE standby (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idempresa BIGINT UNSIGNED NOT NULL,
  servico INT UNSIGNED NOT NULL,
  data_inicio DATETIME NULL,
  data_fim DATETIME NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_standby_empresa_servico (idempresa, servico)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
