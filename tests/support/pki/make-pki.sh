#!/bin/sh
# Builds a throw-away test PKI with the openssl command line.
#
# Usage: make-pki.sh OUTDIR
#
# Everything lands in OUTDIR (created when missing); all keys are RSA 2048,
# one for the CA and one shared by every leaf certificate (fast and enough
# for tests). Files:
#   ca.pem, ca.key            the test CA ("Tovra Teste AC Raiz"), PEM
#   server.pem, server.key    TLS server certificate for DNS "localhost" and
#                             IP 127.0.0.1, signed by the CA (the simulated
#                             tax authority); server-chain.pem = server + CA
#   client.key                the key shared by every A1 certificate
#   <name>.pem                the A1 certificate of a company (PEM)
#   <name>.p12                the same certificate with its key as PKCS#12
#   garbage.p12               2048 random bytes, not a PKCS#12 file
#   semchave.p12              empresa1's certificate without its key,
#                             password "senha-semchave"
#   semmac.p12                empresa1's certificate, key and CA without the
#                             integrity MAC (-nomac), password "senha-semmac";
#                             semmac-legado.p12 the same made with -legacy
#   latin1.p12                empresa2's certificate and key under the
#                             password "senha-ação" as OpenSSL before 1.1.0
#                             wrote it (each UTF-8 byte taken as Latin-1)
#   manifest.txt              one line per A1 certificate:
#                             name|cnpj|password|razao social|state
#                             state is "valid", "expired" or "future"
#
# A1 certificates follow the ICP-Brasil layout: subject CN "RAZAO SOCIAL:CNPJ",
# O=ICP-Brasil, C=BR, and the CNPJ in subjectAltName otherName 2.16.76.1.3.3.
#   empresa1  11222333000181  senha "senha-empresa-1"  valid, CA inside the .p12
#   empresa2  12345678000195  senha "senha-empresa-2"  valid, no CA in the .p12
#   legado    45709812000149  senha "senha-legado"     valid, made with -legacy
#                                                      (RC2-40 / 3DES)
#   expirado  60811234000140  senha "senha-expirado"   valid 2020-01-01..2021-01-01
#   futuro    73952146000100  senha "senha-futuro"     valid 2040-01-01..2041-01-01
# A wrong password for any of them is "senha-errada".
set -eu

out=${1:?usage: make-pki.sh OUTDIR}
mkdir -p "$out"
cd "$out"
umask 077

work=ca-work
rm -rf "$work"
mkdir -p "$work/certs"
: > "$work/index.txt"
echo 1000 > "$work/serial"

cat > "$work/ca.cnf" <<CNF
[ ca ]
default_ca = test_ca

[ test_ca ]
dir = $work
database = \$dir/index.txt
new_certs_dir = \$dir/certs
serial = \$dir/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no

[ policy_any ]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied

[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = unused

[ v3_ca ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ v3_server ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid

[ v3_a1 ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectAltName = otherName:2.16.76.1.3.3;PRINTABLESTRING:\${ENV::TOVRA_PKI_CNPJ}
authorityKeyIdentifier = keyid
CNF

export TOVRA_PKI_CNPJ=00000000000000

openssl genrsa -out ca.key 2048 2>/dev/null
openssl req -new -x509 -config "$work/ca.cnf" -extensions v3_ca -key ca.key \
  -subj "/C=BR/O=ICP-Brasil/OU=Tovra Teste/CN=Tovra Teste AC Raiz" \
  -days 7300 -sha256 -out ca.pem

openssl genrsa -out client.key 2048 2>/dev/null
cp client.key server.key

# sign NAME SUBJECT EXTENSIONS STARTDATE ENDDATE  (dates as YYYYMMDDHHMMSSZ or "")
sign() {
  openssl req -new -config "$work/ca.cnf" -key client.key -subj "$2" -out "$work/$1.csr"
  if [ -n "$4" ]; then
    dates="-startdate $4 -enddate $5"
  else
    dates="-days 3650"
  fi
  # shellcheck disable=SC2086
  openssl ca -batch -notext -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key \
    -extensions "$3" $dates -in "$work/$1.csr" -out "$1.pem" 2>/dev/null
}

sign server "/C=BR/O=Tovra Teste/CN=localhost" v3_server "" ""
cat server.pem ca.pem > server-chain.pem

: > manifest.txt
# company NAME CNPJ PASSWORD RAZAO STATE STARTDATE ENDDATE EXPORT-OPTIONS...
company() {
  name=$1 cnpj=$2 senha=$3 razao=$4 state=$5 start=$6 end=$7
  shift 7
  TOVRA_PKI_CNPJ=$cnpj
  export TOVRA_PKI_CNPJ
  sign "$name" "/C=BR/O=ICP-Brasil/OU=Certificado PJ A1/CN=$razao:$cnpj" v3_a1 "$start" "$end"
  openssl pkcs12 -export -inkey client.key -in "$name.pem" -name "$razao" \
    -passout "pass:$senha" -out "$name.p12" "$@"
  echo "$name|$cnpj|$senha|$razao|$state" >> manifest.txt
}

company empresa1 11222333000181 senha-empresa-1 "EMPRESA UM TESTE LTDA" valid "" "" -certfile ca.pem
company empresa2 12345678000195 senha-empresa-2 "EMPRESA DOIS TESTE SA" valid "" ""
company legado 45709812000149 senha-legado "EMPRESA LEGADO TESTE ME" valid "" "" -certfile ca.pem -legacy
company expirado 60811234000140 senha-expirado "EMPRESA EXPIRADA TESTE LTDA" expired \
  20200101000000Z 20210101000000Z -certfile ca.pem
company futuro 73952146000100 senha-futuro "EMPRESA FUTURA TESTE LTDA" future \
  20400101000000Z 20410101000000Z -certfile ca.pem

openssl pkcs12 -export -nokeys -in empresa1.pem -passout pass:senha-semchave -out semchave.p12
# Without -certpbe, -nomac leaves the certificates unencrypted.
openssl pkcs12 -export -inkey client.key -in empresa1.pem -certfile ca.pem -nomac -certpbe AES-256-CBC \
  -passout pass:senha-semmac -out semmac.p12
openssl pkcs12 -export -inkey client.key -in empresa1.pem -certfile ca.pem -nomac -legacy \
  -certpbe PBE-SHA1-RC2-40 -passout pass:senha-semmac -out semmac-legado.p12
# "senha-ação" (UTF-8 ç = C3 A7, ã = C3 A3) with every byte read as Latin-1.
latin1_form=$(printf 'senha-a\303\203\302\247\303\203\302\243o')
openssl pkcs12 -export -inkey client.key -in empresa2.pem -passout "pass:$latin1_form" -out latin1.p12
head -c 2048 /dev/urandom > garbage.p12
rm -rf "$work"
