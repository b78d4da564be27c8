#!/usr/bin/env bash
# Installs inn2 from Debian when it is missing, for the end-to-end scripts
# that run INN (sourced by inn_login.sh and inn_tls.sh; needs root).
# inn2's package configuration fails on a host name without a domain, so
# INN gets a domain and the configuration is finished afterwards.
ensure_inn2() { # say-function
  [ "$(dpkg-query -W -f='${db:Status-Status}' inn2 2>/dev/null)" = installed ] && return 0
  "$1" "installing inn2"
  DEBIAN_FRONTEND=noninteractive apt-get -q update </dev/null >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends inn2 </dev/null || true
  if ! grep -q '^domain:' /etc/news/inn.conf; then
    sed -i 's/^#*domain:.*/domain:                      example.test/' /etc/news/inn.conf
  fi
  DEBIAN_FRONTEND=noninteractive dpkg --configure -a </dev/null
  [ "$(dpkg-query -W -f='${db:Status-Status}' inn2)" = installed ]
}
