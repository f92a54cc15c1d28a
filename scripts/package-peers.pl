#!/usr/bin/perl
# Small UDP peers for the smoke tests of the installed package
# (scripts/check-package.sh); perl-base is on every Debian system.  Each is
# meant to run inside a private network namespace, on its loopback.
#
#   package-peers.pl inetd PORT PROGRAM ARGS...
#       binds 127.0.0.1:PORT and runs PROGRAM with that socket as its
#       standard input and output, as an inet super-server does for a
#       datagram service of the "wait" kind.
#   package-peers.pl talk PORT
#       leaves a talk invitation at the daemon on 127.0.0.1:PORT and looks it
#       up with the names crossed; prints both answers.
#   package-peers.pl bootp
#       answers the first BOOTREQUEST on 127.0.0.1:67 with a 300-byte
#       BOOTREPLY and exits; gives up after 20 seconds.
use strict;
use warnings;
use IO::Socket::INET;
use Socket qw(inet_aton pack_sockaddr_in unpack_sockaddr_in inet_ntoa);

my $mode = shift @ARGV // die "usage: package-peers.pl inetd|talk|bootp ...\n";

if ($mode eq 'inetd') {
  my $port = shift @ARGV;
  my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1:$port", Proto => 'udp')
    or die "bind 127.0.0.1:$port: $!\n";
  open(STDIN, '<&', $s) or die "dup: $!\n";
  open(STDOUT, '>&', $s) or die "dup: $!\n";
  close $s;
  exec { $ARGV[0] } @ARGV or die "exec $ARGV[0]: $!\n";
}

# A talk request: version, type, answer, pad, id, talk_addr, control_addr,
# caller's pid, l_user, r_user, r_tty.
sub talk_request {
  my ($type, $id, $addr_port, $l_user, $r_user) = @_;
  my $talk_addr = pack('n n a4 x8', 2, $addr_port, inet_aton('127.0.0.1'));
  return pack('C C C C N a16 a16 N a12 a12 a16',
              1, $type, 0, 0, $id, $talk_addr, "\0" x 16, $$, $l_user, $r_user, '');
}

# Sends the request and returns the answer, described; sends again while no
# answer comes (the daemon may not be listening yet), up to 10 times.
sub ask {
  my ($s, $request) = @_;
  for my $try (1 .. 10) {
    $s->send($request) or die "send: $!\n";
    my $rin = '';
    vec($rin, fileno($s), 1) = 1;
    next unless select(my $rout = $rin, undef, undef, 0.5);
    my $reply;
    unless (defined $s->recv($reply, 100)) {     # refused: nobody there yet
      select(undef, undef, undef, 0.5);
      next;
    }
    my ($version, $type, $answer, $pad, $id) = unpack('C C C C N', $reply);
    my ($family) = unpack('n', substr($reply, 8, 2));
    return sprintf("length %d version %d type %d answer %d id %d family %d",
                   length($reply), $version, $type, $answer, $id, $family);
  }
  die "no answer after 10 tries\n";
}

if ($mode eq 'talk') {
  my $port = shift @ARGV;
  my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1:$port", Proto => 'udp')
    or die "socket: $!\n";
  print 'LEAVE_INVITE: ', ask($s, talk_request(0, 0, 4242, 'bob', 'carol')), "\n";
  print 'LOOK_UP: ', ask($s, talk_request(1, 0, 0, 'carol', 'bob')), "\n";
  exit 0;
}

if ($mode eq 'bootp') {
  my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1:67', Proto => 'udp')
    or die "bind 127.0.0.1:67: $!\n";
  my $rin = '';
  vec($rin, fileno($s), 1) = 1;
  select(my $rout = $rin, undef, undef, 20) or die "no BOOTREQUEST within 20 seconds\n";
  my $request;
  my $from = $s->recv($request, 1024) // die "recv: $!\n";
  # The reply keeps the request's header and names the server and a file.
  my $reply = $request . ("\0" x 300);
  substr($reply, 0, 1) = "\x02";
  substr($reply, 20, 4) = inet_aton('127.0.0.1');
  substr($reply, 44, 64) = pack('a64', 'smoke');
  $reply = substr($reply, 0, 300);
  my ($port, $addr) = unpack_sockaddr_in($from);
  $s->send($reply, 0, pack_sockaddr_in($port, $addr)) or die "send: $!\n";
  exit 0;
}

die "unknown mode $mode\n";
