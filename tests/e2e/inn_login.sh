#!/usr/bin/env bash
# End to end with real software: a real news server (Debian's INN: innd
# for the spool, nnrpd as the reader server with a login required) reached
# through the built tarnwick by real NNTP clients, which log in with
# user#127.0.0.1:PORT and read an article back byte for byte: Perl's
# Net::NNTP (it logs in without being asked) with the short dialogue, then,
# with StandardReplies=1, Python's nntplib as shipped and tin without -A
# (both wait to be asked for a login), and Net::NNTP once more.
#
#   bash tests/e2e/inn_login.sh [BUILD_DIR]      (default build/linux-release)
#
# Needs root (it installs inn2 and tin when missing and runs innd). Everything it
# starts runs on free loopback ports and is stopped again, by process id;
# an innd that was already running is used and left running. The proxy's
# settings live in a temporary store (TARNWICK_REGISTRY_ROOT).
# shellcheck source=tests/e2e/inn_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/inn_common.sh" || exit 1
inn_e2e_begin e2e e2e tarnwick.e2e "${1:-}"
if ! command -v tin >/dev/null; then
  say "installing tin"
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 install --no-install-recommends tin </dev/null >/dev/null ||
    die "tin did not install"
fi

# The reader server, login required.
start_reader_nnrpd
say "nnrpd on port $NNRPD_PORT (pid ${PIDS[-1]})"

# ---- the proxy -------------------------------------------------------------
use_private_settings
PROXY_PORT=$(free_port)
reg ListenPort "$PROXY_PORT"
# The news server runs on this machine, which the proxy reaches only when listed.
reg TargetAllowList "127.0.0.1:$NNRPD_PORT"
start_tarnwick "$PROXY_PORT"
say "tarnwick on port $PROXY_PORT (pid ${PIDS[-1]})"

# ---- post, then read through the proxy --------------------------------------
export INND_PORT NNRPD_PORT PROXY_PORT PASSWORD GROUP WORK
perl -w - <<'PERL' || die "the client check failed"
use strict;
use Net::NNTP;
use POSIX qw(strftime);

my ($innd, $nnrpd, $proxy) = @ENV{qw(INND_PORT NNRPD_PORT PROXY_PORT)};
my ($password, $group) = @ENV{qw(PASSWORD GROUP)};
sub fail { print STDERR "e2e: $_[0]\n"; exit 1 }

# An article with a line that needs dot-stuffing, a blank line, trailing
# blanks and eight-bit bytes.
my $msgid = "<tarnwick-e2e.$$." . time() . "\@example.test>";
my @body = ("First line of the test article.\n", ".A line that begins with a dot.\n", "..two dots\n",
            "\n", "trailing blanks   \n", "bytes: \xe4\xf6\xfc \xc3\xa4\n", "last line\n");
my @head = ("Path: e2e.example.test!not-for-mail\n", "From: Tester <tester\@example.test>\n",
            "Newsgroups: $group\n", "Subject: Tarnwick end-to-end $msgid\n",
            "Message-ID: $msgid\n", "Date: " . strftime("%a, %d %b %Y %H:%M:%S +0000", gmtime()) . "\n");
my $feed = Net::NNTP->new("127.0.0.1", Port => $innd, Reader => 0, Timeout => 20)
    or fail("cannot connect to innd");
$feed->ihave($msgid, [@head, "\n", @body]) or fail("innd refused the article: " . $feed->message);
$feed->quit;
open(my $id, ">", "$ENV{WORK}/msgid") or fail("cannot keep the message id");
print $id "$msgid\n";
close $id;

sub fetch {
    my ($port, $user) = @_;
    my $c = Net::NNTP->new("127.0.0.1", Port => $port, Timeout => 20) or fail("cannot connect to port $port");
    $c->authinfo($user, $password) or fail("login as $user on $port: " . $c->code . " " . $c->message);
    my $article;
    for (1 .. 50) {
        $article = $c->article($msgid) and last;
        select(undef, undef, undef, 0.1);
    }
    $article or fail("article not found through port $port: " . $c->message);
    my $text = join "", @$article;
    $c->quit;
    return $text;
}

my $direct = fetch($nnrpd, "reader");
my $proxied = fetch($proxy, "reader#127.0.0.1:$nnrpd");
$proxied eq $direct or fail("the article read through the proxy differs from the direct one");
my $body = join "", @body;
substr($proxied, -length($body)) eq $body or fail("the article's body came back changed");
index($proxied, "Message-ID: $msgid\n") >= 0 or fail("Message-ID missing");

# A wrong password is refused by the news server, through the proxy.
my $c = Net::NNTP->new("127.0.0.1", Port => $proxy, Timeout => 20) or fail("cannot connect to the proxy");
$c->authinfo("reader#127.0.0.1:$nnrpd", "wrong") and fail("a wrong password was accepted");
$c->code =~ /^48/ or fail("wrong password: unexpected reply " . $c->code);
print "e2e: article $msgid read through the proxy, " . length($proxied) . " bytes, identical\n";
PERL

# ---- the standard replies: newsreaders that wait to be asked -------------------
reg StandardReplies 1
reload_tarnwick 2
say "StandardReplies=1 applied"

# Python's nntplib as shipped: its constructor asks CAPABILITIES first and
# logs in only when the server says a login is required.
python3 -W ignore - <<'PY' || die "the nntplib check failed"
import nntplib, os, sys
nnrpd, proxy = int(os.environ["NNRPD_PORT"]), int(os.environ["PROXY_PORT"])
password = os.environ["PASSWORD"]
msgid = open(os.path.join(os.environ["WORK"], "msgid")).read().strip()
def fetch(port, user):
    with nntplib.NNTP("127.0.0.1", port, user=user, password=password, timeout=20) as c:
        return c.article(msgid)[1].lines
direct = fetch(nnrpd, "reader")
proxied = fetch(proxy, "reader#127.0.0.1:%d" % nnrpd)
if proxied != direct:
    sys.exit("e2e: nntplib read a different article through the proxy")
print("e2e: nntplib read %s through the proxy, %d lines, identical" % (msgid, len(proxied)))
# Another port of this machine is not listed: refused before any connect,
# with the reason, and the password never leaves the proxy.
innd = int(os.environ["INND_PORT"])
try:
    fetch(proxy, "reader#127.0.0.1:%d" % innd)
    sys.exit("e2e: a login reached a port of the gateway that is not listed")
except nntplib.NNTPError as e:
    if not str(e).startswith("481") or "refused: an address of this gateway" not in str(e):
        sys.exit("e2e: unexpected refusal: %s" % e)
print("e2e: nntplib login to an unlisted port of the gateway refused")
PY

# tin without -A, in batch mode: it saves the unread articles of the
# groups in its newsrc, logging in when the proxy asks with 480.
TINHOME=$WORK/tin
mkdir -p "$TINHOME"
printf '%s:\n' "$GROUP" >"$TINHOME/.newsrc"
printf '127.0.0.1 %s reader#127.0.0.1:%s\n' "$PASSWORD" "$NNRPD_PORT" >"$TINHOME/.newsauth"
chmod 600 "$TINHOME/.newsauth"
HOME=$TINHOME TIN_HOMEDIR=$TINHOME timeout 60 tin -r -g 127.0.0.1 -p "$PROXY_PORT" -q -n -d -S \
  </dev/null >"$WORK/tin.log" 2>&1 || { cat "$WORK/tin.log"; die "tin failed"; }
SAVED=$(grep -rl -F "$(cat "$WORK/msgid")" "$TINHOME" --exclude=.newsauth --exclude=.newsrc 2>/dev/null | head -1)
[ -n "$SAVED" ] || { cat "$WORK/tin.log"; ls -laR "$TINHOME"; die "tin saved no article"; }
for line in "First line of the test article." ".A line that begins with a dot." "..two dots" "trailing blanks   " "last line"; do
  grep -qxF -- "$line" "$SAVED" || die "tin's copy lacks the line '$line'"
done
say "tin read the article through the proxy ($SAVED)"

# An up-front client still works with the mode on.
perl -w - <<'PERL' || die "Net::NNTP with StandardReplies failed"
use strict;
use Net::NNTP;
my ($nnrpd, $proxy, $password) = @ENV{qw(NNRPD_PORT PROXY_PORT PASSWORD)};
open(my $id, "<", "$ENV{WORK}/msgid") or die;
chomp(my $msgid = <$id>);
my $c = Net::NNTP->new("127.0.0.1", Port => $proxy, Timeout => 20) or die "no connection\n";
$c->authinfo("reader#127.0.0.1:$nnrpd", $password) or die "login: " . $c->code . " " . $c->message;
$c->article($msgid) or die "article: " . $c->message;
$c->quit;
print "e2e: Net::NNTP still reads through the proxy with StandardReplies=1\n";
PERL

kill -TERM "${PIDS[-1]}"
wait "${PIDS[-1]}" || die "tarnwick exited with status $?"
# The settings are the file the tool wrote; the proxy wrote nothing back.
grep -q "^ListenPort = " "$TARNWICK_REGISTRY_ROOT/tarnwick.conf" || die "the settings file lost ListenPort"
[ ! -e "$TARNWICK_REGISTRY_ROOT/HKEY_LOCAL_MACHINE/Software/Brindlecote/Tarnwick/Settings" ] ||
  die "the proxy wrote a store of its own"
# Every session left its connection log line on standard error: the user
# part and the server, never the password that went through.
grep -q "user=\"reader\" target=\"127.0.0.1:$NNRPD_PORT\" address=127.0.0.1 " "$WORK/tarnwick.err" ||
  { cat "$WORK/tarnwick.err"; die "no connection log line of a session"; }
if grep -qF -- "$PASSWORD" "$WORK/tarnwick.err"; then die "the password reached the connection log"; fi
say "the connection log has the sessions, without the password"
say "passed"
