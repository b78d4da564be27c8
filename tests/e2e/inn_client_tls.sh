#!/usr/bin/env bash
# End to end with TLS from the newsreaders: INN's nnrpd (plain, login
# required) reached through the built tarnwick, which presents a
# certificate from a test CA (tests/support/tls/make_certs.sh; names
# localhost and 127.0.0.1) on a TLS listener and by STARTTLS on its plain
# port (ClientStartTls=require). Real newsreaders check that certificate
# against the test CA and read an article back byte for byte:
#   - Python's nntplib: NNTP_SSL on the TLS port, and starttls() on the
#     plain port (a login before it must be refused with 483);
#   - Perl's Net::NNTP with SSL => 1 (IO::Socket::SSL), and starttls();
#   - tin -T (NNTPS), trusting the CA through SSL_CERT_FILE;
#   - neomutt by STARTTLS (news://) and over NNTPS (snews://, on 563 in a
#     network namespace), driven in a pseudo-terminal (pty_drive.py);
#   - slrn over NNTPS (snews://), which checks no certificate (see there).
# A newsreader that trusts another CA must fail its handshake, and the
# connection log must show the TLS legs and no password.
#
#   bash tests/e2e/inn_client_tls.sh [BUILD_DIR]   (default build/linux-release)
#
# Needs root (innd, nnrpd, ip netns). Everything it starts runs on free
# loopback ports (or in its own network namespace) and is stopped by
# process id; the proxy's settings live in a temporary store
# (TARNWICK_REGISTRY_ROOT). No name is looked up but localhost.
# shellcheck source=tests/e2e/inn_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/inn_common.sh" || exit 1
for reader in tin neomutt slrn; do
  command -v "$reader" >/dev/null || die "$reader is missing (scripts/install-deps.sh)"
done
perl -MIO::Socket::SSL -e 1 2>/dev/null || die "IO::Socket::SSL is missing (scripts/install-deps.sh)"
inn_e2e_begin e2e-client-tls e2e-client-tls tarnwick.e2e.clienttls "${1:-}"

bash "$ROOT/tests/support/tls/make_certs.sh" "$WORK/certs" >/dev/null
chmod 600 "$WORK/certs/good.key"
# The certificate the proxy presents; replaced by a renewed one further down.
cp "$WORK/certs/good.pem" "$WORK/certs/proxy.pem"

start_reader_nnrpd
use_private_settings

# neomutt (Debian 12's 20220429) takes no port from an snews:// address:
# it always connects to 563. For its NNTPS row a second proxy listens on
# 563 in a network namespace of its own (only its loopback there), in
# front of an nnrpd of its own there that reads the same spool.
NS=tarnwick-e2e-$$
ip netns add "$NS" || die "cannot make the network namespace $NS"
e2e_cleanup() { ip netns delete "$NS"; }
ip netns exec "$NS" ip link set lo up
NS_WORK=$WORK/ns
mkdir "$NS_WORK"
NETNS=$NS start_nnrpd "$WORK/inn.conf" 1119
for setting in "ListenPort 119" "TargetAllowList 127.0.0.1:1119" "StandardReplies 1" "TlsListenPort 563" \
  "TlsCertificateFile $WORK/certs/good.pem" "TlsKeyFile $WORK/certs/good.key"; do
  TARNWICK_REGISTRY_ROOT=$NS_WORK/registry reg "${setting%% *}" "${setting#* }"
done
TARNWICK_REGISTRY_ROOT=$NS_WORK/registry WORK=$NS_WORK NETNS=$NS start_tarnwick 119
wait_port 563 "$NS" || die "the proxy in $NS does not listen on its TLS port 563"

PROXY_PORT=$(free_port)
TLS_PORT=$(free_port)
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

# ---- Net::NNTP with SSL, and starttls --------------------------------------------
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
# By STARTTLS on the plain port, where a login in clear is refused.
sub upgraded { # CA file: a session after starttls, or undef when the handshake failed
    my $s = Net::NNTP->new("localhost", Port => $ENV{PROXY_PORT}, Timeout => 20,
                           SSL_verify_mode => SSL_VERIFY_PEER, SSL_ca_file => "$work/certs/$_[0]",
                           SSL_verifycn_scheme => "default", SSL_verifycn_name => "localhost")
        or die "no connection to the plain port\n";
    return $s->starttls ? $s : undef;
}
$c = upgraded("ca.pem") or die "starttls: $IO::Socket::SSL::SSL_ERROR\n";
$c->authinfo("reader#127.0.0.1:$nnrpd", $password) or die "login after starttls: " . $c->code . " " . $c->message;
$article = $c->article($msgid) or die "article after starttls: " . $c->message;
grep { /^bytes: \xe4\xf6\xfc\r?\n\z/ } @$article or die "the article came back changed after starttls\n";
$c->quit;
upgraded("rogue-ca.pem") and die "Net::NNTP trusting another CA got through starttls\n";
$IO::Socket::SSL::SSL_ERROR =~ /certificate verify failed/
    or die "starttls trusting another CA failed otherwise: $IO::Socket::SSL::SSL_ERROR\n";
print "e2e-client-tls: Net::NNTP starttls read the article; trusting another CA it was refused\n";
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

# ---- neomutt: STARTTLS and NNTPS ----------------------------------------------------
# neomutt (GnuTLS) checks the certificate against
# $ssl_ca_certificates_file and the name ($ssl_verify_host), and pipes the
# article to a file: with news:// on the plain port, which it upgrades by
# STARTTLS when CAPABILITIES lists it ($ssl_force_tls: never in clear), and
# with snews:// (TLS from the first byte) to the proxy on 563 in the
# namespace. Trusting another CA it shows its certificate prompt, which is
# answered "reject": no article then.
export E2E_DIR NS
python3 -W ignore - <<'PY' || die "the neomutt check failed"
import os, sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.environ["E2E_DIR"])
from pty_drive import Terminal, Ended
env = os.environ
home = os.path.join(env["WORK"], "neomutt")
os.makedirs(os.path.join(home, "Mail"))
open(os.path.join(home, "certificates"), "w").close()  # none accepted before
ns = ["ip", "netns", "exec", env["NS"]]
ways = {"STARTTLS": ([], "news://localhost:%s" % env["PROXY_PORT"], env["NNRPD_PORT"]),
        "NNTPS": (ns, "snews://localhost", "1119")}

def neomutt(way, ca):
    """Opens the group through the proxy trusting certs/CA.pem; returns the
    test article as neomutt piped it, or None when it refused the certificate."""
    prefix, server, nnrpd = ways[way]
    name = "%s-%s" % (way, ca)
    rc, piped = os.path.join(home, "rc-" + name), os.path.join(home, "piped-" + name)
    with open(rc, "w") as f:
        f.write('set ssl_ca_certificates_file="%s/certs/%s.pem"\n' % (env["WORK"], ca) +
                'set certificate_file="%s/certificates"\n' % home +
                "set ssl_verify_host=yes\nset ssl_force_tls=yes\nset ssl_starttls=yes\n"
                'set nntp_user="reader#127.0.0.1:%s"\n' % nnrpd +
                'set nntp_pass="%s"\n' % env["PASSWORD"] +
                'set news_cache_dir="%s/cache-%s"\nset newsrc="%s/newsrc-%s"\n' % (home, name, home, name) +
                'set folder="%s/Mail"\nset wait_key=no\nset quit=yes\n' % home)
    t = Terminal(prefix + ["neomutt", "-n", "-F", rc, "-f", "%s/%s" % (server, env["GROUP"])],
                 dict(env, HOME=home, TERM="xterm"), os.path.join(home, "screen-" + name))
    try:
        if t.expect(r"\(r\)eject, accept \(o\)nce", r"client TLS end-to-end") == 0:
            t.send("r")
            t.expect("Could not negotiate TLS connection|SSL failed|Unable to open mailbox")
            t.wait_exit()
            return None
        # Only the article of this run, then piped to a file.
        t.send("l")
        t.expect("Limit to messages matching:")
        t.send("~i " + env["MSGID"].strip("<>").replace(".", "\\.") + "\r")
        t.send("|")  # keys are taken in turn: this acts on the limited index
        t.expect("Pipe to command:")
        t.send("cat > %s\r" % piped)
        t.send("q")
        status = t.wait_exit()
        if status != 0:
            sys.exit("e2e-client-tls: neomutt (%s) exited with status %d" % (way, status))
    except Ended as e:
        t.stop()
        sys.exit("e2e-client-tls: neomutt (%s): %s" % (way, e))
    with open(piped, "rb") as f:
        return f.read()

for way in ways:
    article = neomutt(way, "ca")
    if article is None:
        sys.exit("e2e-client-tls: neomutt (%s) refused the proxy's certificate" % way)
    head, _, body = article.partition(b"\n\n")
    if ("Message-ID: " + env["MSGID"]).encode() not in head.split(b"\n") or \
            body != b"First line.\n.A line that begins with a dot.\nbytes: \xe4\xf6\xfc\nlast line\n":
        sys.exit("e2e-client-tls: neomutt (%s) piped another text:\n%r" % (way, article))
    print("e2e-client-tls: neomutt read the article by %s, certificate checked" % way)
    if neomutt(way, "rogue-ca") is not None:
        sys.exit("e2e-client-tls: neomutt (%s) trusting another CA read the article" % way)
    print("e2e-client-tls: neomutt (%s) trusting another CA got no article" % way)
PY

# ---- slrn over NNTPS -------------------------------------------------------------------
# Debian's slrn reaches NNTPS servers (snews://host:port) with OpenSSL, but
# makes no certificate check at all: it sets no verification mode, loads
# no trust store (neither the system's nor SSL_CERT_FILE) and sends no
# server name, so it takes any certificate. (Peer verification forced on
# through an OpenSSL configuration file then refuses every certificate,
# the trusted one too, as no CA is loaded.) So slrn shows that the TLS
# listener serves it and the article arrives intact; that it checks the
# certificate cannot be shown. It has no STARTTLS either.
python3 -W ignore - <<'PY' || die "the slrn check failed"
import nntplib, os, sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.environ["E2E_DIR"])
from pty_drive import Terminal, Ended
env = os.environ
home = os.path.join(env["WORK"], "slrn")
os.makedirs(home)
server = "snews://localhost:%s" % env["TLS_PORT"]
# Only this run's article unread: slrn opens on it.
with nntplib.NNTP("127.0.0.1", int(env["NNRPD_PORT"]), user="reader", password=env["PASSWORD"], timeout=20) as c:
    _, _, first, last, _ = c.group(env["GROUP"])
    number = next(n for n in range(last, first - 1, -1) if c.stat(n)[2] == env["MSGID"])
with open(os.path.join(home, "newsrc"), "w") as f:
    f.write("%s: 1-%d\n" % (env["GROUP"], number - 1) if number > 1 else "%s:\n" % env["GROUP"])
with open(os.path.join(home, "slrnrc"), "w") as f:
    f.write('nnrpaccess "%s" "reader#127.0.0.1:%s" "%s"\n' % (server, env["NNRPD_PORT"], env["PASSWORD"]) +
            'set hostname "example.test"\nset username "tester"\nset realname "Tester"\n')
piped = os.path.join(home, "piped")
t = Terminal(["slrn", "-f", os.path.join(home, "newsrc"), "-i", os.path.join(home, "slrnrc"), "-k", "-n",
              "--nntp", "-h", server], dict(env, HOME=home, TERM="xterm"), os.path.join(home, "screen"))
try:
    t.expect(r"SPC:Select")  # the group list
    t.send(" ")
    t.expect(r"client TLS end-to-end")
    t.send("|")
    t.expect("Pipe to command:")
    t.send("cat > %s\r" % piped)
    t.send("q")
    t.expect("News Groups")
    t.send("q")
    t.expect("really want to quit")
    t.send("y")
    status = t.wait_exit()
except Ended as e:
    t.stop()
    sys.exit("e2e-client-tls: slrn: %s" % e)
if status != 0:
    sys.exit("e2e-client-tls: slrn exited with status %d" % status)
with open(piped, "rb") as f:
    article = f.read()
head, _, body = article.partition(b"\n\n")
if ("Message-ID: " + env["MSGID"]).encode() not in head.split(b"\n") or \
        body.rstrip(b"\n") != b"First line.\n.A line that begins with a dot.\nbytes: \xe4\xf6\xfc\nlast line":
    sys.exit("e2e-client-tls: slrn piped another text:\n%r" % article)
print("e2e-client-tls: slrn read the article over NNTPS (it checks no certificate)")
PY

# ---- a renewed certificate is taken by a reload -----------------------------------
# untrusted.pem has the same names and key, from another CA: once the
# reload has taken it, only a newsreader trusting that CA gets through.
cp "$WORK/certs/untrusted.pem" "$WORK/certs/proxy.pem"
reload_tarnwick 2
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
grep -q 'target="127.0.0.1:1119" .* tls=client' "$NS_WORK/tarnwick.err" ||
  { cat "$NS_WORK/tarnwick.err"; die "the proxy on 563 has no connection log line with tls=client"; }
say "passed"
