#!/usr/bin/env bash
# Makes the certificates the TLS tests use, with the openssl command line, into
# the folder given (created if missing). Nothing here touches the machine's
# trust store: tests trust ca.pem through the TlsCaFile setting.
#
#   ca.pem                 the test CA (trust this one)
#   rogue-ca.pem           a CA nobody trusts
#   good.pem/.key          news.test, localhost, 127.0.0.1 and ::1, from ca.pem
#   untrusted.pem/.key     the same names, from rogue-ca.pem
#   wrongname.pem/.key     only other.test, from ca.pem
#   expired.pem/.key       the good names, from ca.pem, valid only in 2020
#   cn-only.pem/.key       news.test in the subject's CN alone (no
#                          subjectAltName), from ca.pem
#   wildcard.pem/.key      only *.wild.test, from ca.pem
#   good.pfx               good.pem, its key and ca.pem as PKCS #12, with the
#                          password "pfx-test" (for the Windows backend)
#   good-nokey.pfx         good.pem alone, the same password
#   encrypted.key          good.key under the passphrase "key-test"
#
# Every leaf shares one key (server.key; the .key files are copies) so the
# script stays quick. Usage: make_certs.sh DIR
set -euo pipefail

dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
work=ca-work
rm -rf "$work"
mkdir -p "$work/newcerts"
: >"$work/index.txt"
echo 1000 >"$work/serial"

cat >"$work/ca.cnf" <<CNF
[ ca ]
default_ca = testca
[ testca ]
dir = $work
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
default_md = sha256
policy = anyname
unique_subject = no
email_in_dn = no
[ anyname ]
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ good_names ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:news.test, DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ no_names ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ wild_names ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:*.wild.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ wrong_names ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

quiet() { "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }; }

make_ca() { # name subject
  quiet openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -config "$work/ca.cnf" -extensions ca_ext -subj "/CN=$2" \
    -keyout "$1.key" -out "$1.pem"
}

sign() { # out ca extensions startdate enddate cn
  quiet openssl req -new -key server.key -subj "/CN=$6" -config "$work/ca.cnf" \
    -out "$work/$1.csr"
  quiet openssl ca -batch -notext -config "$work/ca.cnf" -cert "$2.pem" -keyfile "$2.key" \
    -extfile "$work/ca.cnf" -extensions "$3" -startdate "$4" -enddate "$5" \
    -in "$work/$1.csr" -out "$1.pem"
  cp server.key "$1.key"
}

make_ca ca "Tarnwick Test CA"
make_ca rogue-ca "Untrusted Test CA"
quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key

now_minus_day=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
ten_years=$(date -u -d '+3650 days' +%Y%m%d%H%M%SZ)
sign good ca good_names "$now_minus_day" "$ten_years" news.test
sign untrusted rogue-ca good_names "$now_minus_day" "$ten_years" news.test
sign wrongname ca wrong_names "$now_minus_day" "$ten_years" other.test
sign expired ca good_names 20200101000000Z 20201231000000Z news.test
sign cn-only ca no_names "$now_minus_day" "$ten_years" news.test
sign wildcard ca wild_names "$now_minus_day" "$ten_years" wild.test
quiet openssl pkcs12 -export -in good.pem -inkey good.key -certfile ca.pem -out good.pfx \
  -passout pass:pfx-test
quiet openssl pkcs12 -export -in good.pem -nokeys -out good-nokey.pfx -passout pass:pfx-test
quiet openssl pkey -in good.key -aes256 -passout pass:key-test -out encrypted.key
chmod 600 ./*.key ./*.pfx
rm -rf "$work"
echo "certificates in $dir"
