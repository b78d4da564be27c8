#!/usr/bin/env bash
# End to end with TLS from the newsreaders: INN's nnrpd (plain, login
# required) reached through the built tarnwick, which presents a
# certificate from a test CA (tests/support/tls/make_certs.sh; names
# localhost and 127.0.0.1) on a TLS listener and by STARTTLS on its plain
# port (ClientStartTls=require). Real newsreaders check that certificate
# against the test CA and read an article back byte for byte:
#   - Python's nntplib: NNTP_SSL on the TLS port, and starttls() on the
#     plain port (a login before it must be refused with 483);
#   - Perl's Net::NNTP with SSL => 1 (IO::Socket::SSL);
#   - tin -T (NNTPS), trusting the CA through SSL_CERT_FILE.
# A newsreader that trusts another CA must fail its handshake, and the
# connection log must show the TLS legs and no password.
#
#   bash tests/e2e/inn_client_tls.sh [BUILD_DIR]   (default build/linux-release)
#
# Needs root (innd, nnrpd). Everything it starts runs on free loopback
# ports and is stopped by process id; the proxy's settings live in a
# temporary store (TARNWICK_REGISTRY_ROOT).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$ROOT/build/linux-release}
TARNWICK=$BUILD/control/tarnwick
TARNWICK_REG=$BUILD/control/tarnwick-reg
NEWSBIN=/usr/lib/news/bin

say() { echo "e2e-client-tls: $*"; }
die() { echo "e2e-client-tls: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (installs inn2, starts innd)"
[ -x "$TARNWICK" ] && [ -x "$TARNWICK_REG" ] || die "build first: $TARNWICK, $TARNWICK_REG"
# shellcheck source=tests/e2e/inn_setup.sh
. "$ROOT/tests/e2e/inn_setup.sh"
# shellcheck source=tests/e2e/start_tarnwick.sh
. "$ROOT/tests/e2e/start_tarnwick.sh"
ensure_inn2 say || die "inn2 did not install"
command -v tin >/dev/null || die "tin is missing (scripts/install-deps.sh)"
perl -MIO::Socket::SSL -e 1 2>/dev/null || die "IO::Socket::SSL is missing (scripts/install-deps.sh)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-e2e-client-tls.XXXXXX")
chmod 755 "$WORK"
PIDS=()
INND_PID=""
cleanup() { stop_started "end of the tarnwick client TLS test"; }
trap cleanup EXIT

bash "$ROOT/tests/support/tls/make_certs.sh" "$WORK/certs" >/dev/null
chmod 600 "$WORK/certs/good.key"
# The certificate the proxy presents; replaced by a renewed one further down.
cp "$WORK/certs/good.pem" "$WORK/certs/proxy.pem"

start_innd
GROUP=tarnwick.e2e.clienttls
"$NEWSBIN/ctlinnd" -t 10 newgroup "$GROUP" y >/dev/null
make_reader_login
make_nnrpd_conf "$WORK/inn.conf"
NNRPD_PORT=$(free_port)
start_nnrpd "$WORK/inn.conf" "$NNRPD_PORT"

export TARNWICK_REGISTRY_ROOT=$WORK/registry
PROXY_PORT=$(free_port)
TLS_PORT=$(free_port)
KEY='HKLM\Software\Brindlecote\Tarnwick\Settings'
reg() { "$TARNWICK_REG" add "$KEY" /v "$1" /d "$2" /f >/dev/null; }
reg ListenPort "$PROXY_PORT"
reg TargetAllowList "127.0.0.1:$NNRPD_PORT"
reg StandardReplies 1
reg TlsListenPort "$TLS_PORT"
reg ClientStartTls require
reg TlsCertificateFile "$WORK/certs/proxy.pem"
reg TlsKeyFile "$WORK/certs/good.key"
start_tarnwick "$PROXY_PORT"
wait_port "$TLS_PORT" || die "tarnwick does not listen on its TLS port $TLS_PORT"
say "tarnwick on $PROXY_PORT (STARTTLS required) and $TLS_PORT (TLS), nnrpd on $NNRPD_PORT"

# ---- post one article -----------------------------------------------------------
MSGID="<tarnwick-client-tls.$$.$(date +%s)@example.test>"
export INND_PORT NNRPD_PORT PROXY_PORT TLS_PORT PASSWORD GROUP WORK MSGID
python3 -W ignore - <<'PY' || die "posting failed"
import email.utils, nntplib, os
env = os.environ
head = [b"Path: e2e.example.test!not-for-mail", b"From: Tester <tester@example.test>",
        b"Newsgroups: " + env["GROUP"].encode(), b"Subject: client TLS end-to-end",
        b"Message-ID: " + env["MSGID"].encode(), b"Date: " + email.utils.formatdate().encode()]
body = [b"First line.", b".A line that begins with a dot.", b"bytes: \xe4\xf6\xfc", b"last line"]
feed = nntplib.NNTP("127.0.0.1", int(env["INND_PORT"]), readermode=False, timeout=20)
feed.ihave(env["MSGID"], head + [b""] + body)
feed.quit()
PY

# ---- nntplib: NNTP_SSL, starttls(), the refusals --------------------------------
python3 -W ignore - <<'PY' || die "the nntplib checks failed"
import nntplib, os, ssl, sys, time
env = os.environ
password, msgid = env["PASSWORD"], env["MSGID"]
user = "reader#127.0.0.1:%s" % env["NNRPD_PORT"]
trusting = ssl.create_default_context(cafile=os.path.join(env["WORK"], "certs/ca.pem"))
def body(c):
    for _ in range(50):
        try:
            return c.body(msgid)[1].lines
        except nntplib.NNTPTemporaryError:
            time.sleep(0.1)
    sys.exit("e2e-client-tls: the article never showed")
with nntplib.NNTP("127.0.0.1", int(env["NNRPD_PORT"]), user="reader", password=password, timeout=20) as c:
    direct = body(c)
with nntplib.NNTP_SSL("localhost", int(env["TLS_PORT"]), user=user, password=password,
                      ssl_context=trusting, timeout=20) as c:
    if body(c) != direct:
        sys.exit("e2e-client-tls: NNTP_SSL read a different body")
    version = c.sock.version()
print("e2e-client-tls: nntplib NNTP_SSL read the article (%s, certificate checked)" % version)
with nntplib.NNTP("localhost", int(env["PROXY_PORT"]), timeout=20) as c:
    if "STARTTLS" not in c.getcapabilities():
        sys.exit("e2e-client-tls: CAPABILITIES lacks STARTTLS")
    try:
        c.login(user, password)
        sys.exit("e2e-client-tls: a login in clear was taken")
    except nntplib.NNTPError as e:
        if not str(e).startswith("483"):
            sys.exit("e2e-client-tls: a login in clear got %s" % e)
    c.starttls(trusting)
    c.login(user, password)
    if body(c) != direct:
        sys.exit("e2e-client-tls: starttls() read a different body")
print("e2e-client-tls: nntplib starttls() read the article; the login before it got 483")
rogue = ssl.create_default_context(cafile=os.path.join(env["WORK"], "certs/rogue-ca.pem"))
try:
    nntplib.NNTP_SSL("localhost", int(env["TLS_PORT"]), ssl_context=rogue, timeout=20)
    sys.exit("e2e-client-tls: a newsreader trusting another CA got through")
except ssl.SSLCertVerificationError as e:
    print("e2e-client-tls: a newsreader trusting another CA refused the proxy: %s" % e.verify_message)
PY

# ---- Net::NNTP with SSL ---------------------------------------------------------
perl -w - <<'PERL' || die "the Net::NNTP check failed"
use strict;
use Net::NNTP;
use IO::Socket::SSL;
my ($tls, $nnrpd, $password, $msgid, $work) = @ENV{qw(TLS_PORT NNRPD_PORT PASSWORD MSGID WORK)};
my $c = Net::NNTP->new("localhost", Port => $tls, SSL => 1, Timeout => 20,
                       SSL_verify_mode => SSL_VERIFY_PEER, SSL_ca_file => "$work/certs/ca.pem",
                       SSL_verifycn_scheme => "default", SSL_verifycn_name => "localhost")
    or die "no TLS connection: $IO::Socket::SSL::SSL_ERROR\n";
$c->authinfo("reader#127.0.0.1:$nnrpd", $password) or die "login: " . $c->code . " " . $c->message;
my $article;
for (1 .. 50) { $article = $c->article($msgid) and last; select(undef, undef, undef, 0.1); }
$article or die "article: " . $c->message;
# Net::NNTP keeps the CR of each line when it reads over SSL.
grep { /^bytes: \xe4\xf6\xfc\r?\n\z/ } @$article or die "the article came back changed\n";
$c->quit;
print "e2e-client-tls: Net::NNTP with SSL read the article\n";
PERL

# ---- tin over NNTPS ---------------------------------------------------------------
TINHOME=$WORK/tin
mkdir -p "$TINHOME"
printf '%s:\n' "$GROUP" >"$TINHOME/.newsrc"
printf 'localhost %s reader#127.0.0.1:%s\n' "$PASSWORD" "$NNRPD_PORT" >"$TINHOME/.newsauth"
chmod 600 "$TINHOME/.newsauth"
HOME=$TINHOME TIN_HOMEDIR=$TINHOME SSL_CERT_FILE=$WORK/certs/ca.pem timeout 60 \
  tin -T -r -g localhost -p "$TLS_PORT" -q -n -d -S </dev/null >"$WORK/tin.log" 2>&1 ||
  { cat "$WORK/tin.log"; die "tin failed"; }
SAVED=$(grep -rl -F "$MSGID" "$TINHOME" --exclude=.newsauth --exclude=.newsrc 2>/dev/null | head -1)
[ -n "$SAVED" ] || { cat "$WORK/tin.log"; die "tin saved no article"; }
grep -qxF -- ".A line that begins with a dot." "$SAVED" || die "tin's copy lacks the dotted line"
say "tin -T read the article over NNTPS"

# ---- a renewed certificate is taken by a reload -----------------------------------
# untrusted.pem has the same names and key, from another CA: once the
# reload has taken it, only a newsreader trusting that CA gets through.
cp "$WORK/certs/untrusted.pem" "$WORK/certs/proxy.pem"
kill -HUP "${PIDS[-1]}"
for _ in $(seq 100); do [ "$(grep -c "running on port" "$WORK/tarnwick.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c "running on port" "$WORK/tarnwick.out")" -ge 2 ] ||
  { cat "$WORK/tarnwick.out" "$WORK/tarnwick.err"; die "tarnwick did not reload"; }
wait_port "$TLS_PORT" || die "no TLS listener after the reload"
python3 -W ignore - <<'PY' || die "the renewed certificate was not taken"
import nntplib, os, ssl, sys
env = os.environ
port = int(env["TLS_PORT"])
ca = lambda name: ssl.create_default_context(cafile=os.path.join(env["WORK"], "certs", name))
try:
    nntplib.NNTP_SSL("localhost", port, ssl_context=ca("ca.pem"), timeout=20).quit()
    sys.exit("e2e-client-tls: the old certificate is still presented after the reload")
except ssl.SSLCertVerificationError:
    pass
nntplib.NNTP_SSL("localhost", port, ssl_context=ca("rogue-ca.pem"), timeout=20).quit()
print("e2e-client-tls: after a reload the proxy presents the renewed certificate")
PY

# ---- the log ------------------------------------------------------------------------
kill -TERM "${PIDS[-1]}"
wait "${PIDS[-1]}" || die "tarnwick exited with status $?"
if grep -qF -- "$PASSWORD" "$WORK/tarnwick.err"; then die "the password reached the connection log"; fi
grep -q "target=\"127.0.0.1:$NNRPD_PORT\" .* tls=client" "$WORK/tarnwick.err" ||
  { cat "$WORK/tarnwick.err"; die "no connection log line with tls=client"; }
grep -q 'end="error: TLS handshake failed: ' "$WORK/tarnwick.err" ||
  { cat "$WORK/tarnwick.err"; die "the refused handshake has no log line"; }
say "the connection log shows the TLS legs and the refused handshake, without the password"
say "passed"
