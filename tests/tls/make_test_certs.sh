#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the certificates the TLS tests use, with the openssl command, into
# DIR (which must exist): P-256 keys, valid from now for DAYS days (30 by
# default), each certificate beside its key as NAME.pem and NAME.key.
#
#   ca           "Client Test CA", the CA the tests trust (--cacert ca.pem)
#   origin       CN=localhost with localhost, 127.0.0.1 and ::1, from ca
#   other        CN=other.test with only that name, from ca
#   wildcard     CN=w*.example.test with only that partial wildcard, from ca
#   unknown-ca   "Unknown Test CA", which nobody trusts
#   stranger     the names of origin, from unknown-ca
#   intercept-ca "Intercepting Test CA", an intercepting proxy's own
#   intercepted  the names of origin, from intercept-ca
#
# Usage: make_test_certs.sh DIR [DAYS]
set -eu
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 DIR [DAYS]" >&2
    exit 2
fi
dir=$1
days=${2:-30}
command -v openssl >/dev/null || { echo "$0: the openssl command is missing (Debian: openssl)" >&2; exit 1; }

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$1.key"; }
# ca NAME SUBJECT
ca() {
    key "$1"
    openssl req -x509 -new -key "$dir/$1.key" -subj "$2" -days "$days" -out "$dir/$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
# leaf NAME ISSUER SUBJECT ALT_NAMES
leaf() {
    key "$1"
    openssl req -x509 -new -key "$dir/$1.key" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -subj "$3" -days "$days" \
        -addext "subjectAltName=$4" -addext basicConstraints=CA:FALSE -out "$dir/$1.pem" 2>/dev/null
}

origin_names=DNS:localhost,IP:127.0.0.1,IP:::1
ca ca "/CN=Client Test CA"
leaf origin ca /CN=localhost "$origin_names"
leaf other ca /CN=other.test DNS:other.test
leaf wildcard ca "/CN=w*.example.test" "DNS:w*.example.test"
ca unknown-ca "/CN=Unknown Test CA"
leaf stranger unknown-ca /CN=localhost "$origin_names"
ca intercept-ca "/CN=Intercepting Test CA"
leaf intercepted intercept-ca /CN=localhost "$origin_names"
chmod 644 "$dir"/*.pem "$dir"/*.key
