#!/bin/sh
# Makes the hub stand-in's certificates in DIR with openssl:
#   ca.pem              our test authority
#   hub.pem, hub.key    the hub, for 127.0.0.1 and localhost, signed by it
#   wrong.pem/.key      a certificate for another host name, signed by it
#   stranger.pem/.key   127.0.0.1 again, but from an authority nobody trusts
set -eu
dir=$1
cd "$dir"
quiet() { "$@" >/dev/null 2>&1; }
authority() {  # name
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1-ca.key" -out "$1-ca.pem" \
    -days 2 -subj "/CN=kestrune test $1 authority"
}
leaf() {  # name authority subject-alt-names
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
  quiet openssl x509 -req -in "$1.csr" -CA "$2-ca.pem" -CAkey "$2-ca.key" -CAcreateserial \
    -out "$1.pem" -days 2 -extfile "$1.ext"
}
authority test
authority stranger
leaf hub test "IP:127.0.0.1,DNS:localhost"
leaf wrong test "DNS:wrong.invalid"
leaf stranger stranger "IP:127.0.0.1,DNS:localhost"
cp test-ca.pem ca.pem
