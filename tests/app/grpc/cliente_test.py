#!/usr/bin/python3
"""Calls the Configuracao service as a Python client would: stubs generated
from proto/ with protoc and grpc_python_plugin, Debian's grpcio, the daemon's
gRPC server on a free loopback port over a fresh database.

    cliente_test.py SERVER_BINARY PROTO_ROOT
"""
import os
import subprocess
import sys
import tempfile
import unittest

import grpc

SERVIDOR, PROTO_ROOT = sys.argv[1], sys.argv[2]


def gerar(destino):
    protos = [os.path.join("tovra", "grpc", p + ".proto") for p in ("data", "message", "service")]
    subprocess.run(["protoc", "-I", PROTO_ROOT, "--python_out=" + destino, "--grpc_python_out=" + destino,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"] + protos, check=True)
    sys.path.insert(0, destino)


class Configuracao(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        gerar(cls.tmp.name)
        global data_pb2, message_pb2, service_pb2_grpc
        from tovra.grpc import data_pb2, message_pb2, service_pb2_grpc
        cls.servidor = subprocess.Popen([SERVIDOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.empresas = {}
        pronto = False
        for linha in cls.servidor.stdout:
            partes = linha.rstrip("\n").split("\t")
            if partes[0] == "PORTA":
                cls.porta = int(partes[1])
            elif partes[0] == "EMPRESA":
                cls.empresas[partes[1]] = partes[2:]
            elif partes[0] == "PRONTO":
                pronto = True
                break
        if not pronto:
            raise RuntimeError("o servidor de teste terminou antes de ficar pronto (código %s)"
                               % cls.servidor.wait(timeout=60))
        cls.canal = grpc.insecure_channel("127.0.0.1:%d" % cls.porta)
        cls.stub = service_pb2_grpc.ConfiguracaoStub(cls.canal)

    @classmethod
    def tearDownClass(cls):
        cls.canal.close()
        cls.servidor.stdin.close()
        cls.servidor.wait(timeout=60)
        cls.tmp.cleanup()

    def instalar(self, nome):
        cnpj, p12, senha, _ = self.empresas[nome]
        with open(p12, "rb") as f:
            certificado = f.read()
        return int(cnpj), self.stub.Instalar(message_pb2.RequisicaoInstalacao(
            cnpj=int(cnpj), razao_social="Empresa %s Ltda" % nome, uf="SP", codigo_grupo=7, nome_grupo="grupo",
            senha=senha, certificado=certificado, email="fiscal@example.com", fuso_horario=-3), timeout=60)

    def test_cnpj_invalido(self):
        r = self.stub.ConsultarVencimentoCertificado(
            message_pb2.RequisicaoConsultarVencimentoCertificado(cnpj=12345678000190), timeout=60)
        self.assertTrue(r.HasField("erro"))
        self.assertFalse(r.HasField("vencimento"))
        self.assertEqual(r.erro.WhichOneof("codigo"), "codigo_geral")
        self.assertEqual(r.erro.codigo_geral, data_pb2.CODIGO_GERAL_CNPJ_INVALIDO)
        self.assertEqual(r.erro.mensagem, "CNPJ inválido.")

    def test_instalar_consultar_e_reinstalar(self):
        cnpj, r = self.instalar("empresa1")
        self.assertFalse(r.HasField("erro"), r)
        v = self.stub.ConsultarVencimentoCertificado(
            message_pb2.RequisicaoConsultarVencimentoCertificado(cnpj=cnpj), timeout=60)
        self.assertFalse(v.HasField("erro"), v)
        self.assertTrue(v.HasField("vencimento"))
        self.assertGreater(v.vencimento.year, 2024)
        self.assertTrue(1 <= v.vencimento.month <= 12 and 1 <= v.vencimento.day <= 31)

        _, de_novo = self.instalar("empresa1")
        self.assertTrue(de_novo.HasField("erro"))
        self.assertEqual(de_novo.erro.codigo_geral, data_pb2.CODIGO_GERAL_ERRO_DESCONHECIDO)
        self.assertEqual(de_novo.erro.mensagem, "Erro desconhecido")
        self.assertEqual(de_novo.erro.argumentos["tovra_error_category"], "tovra-app-servico-instalação")
        self.assertEqual(de_novo.erro.argumentos["tovra_error_code"], "1")
        self.assertEqual(de_novo.erro.argumentos["tovra_error_message"], "A empresa já está cadastrada")

    def test_empresa_nao_cadastrada(self):
        r = self.stub.MudarAmbiente(message_pb2.RequisicaoMudarAmbiente(cnpj=45709812000149, ambiente=1), timeout=60)
        self.assertEqual(r.erro.codigo_geral, data_pb2.CODIGO_GERAL_EMPRESA_NAO_CADASTRADA)
        self.assertEqual(r.erro.mensagem, "A empresa não está cadastrada no servidor")
        self.assertEqual(r.erro.argumentos["cnpj"], "45709812000149")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
