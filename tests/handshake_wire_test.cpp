// The control handshake on the wire. The real client against recording fake
// servers (exact greeting and parameter line, old and unknown versions, the
// refusal relay, resets with and without -a, a bare "OK"), and the real
// server's greeting and verdict lines against a fake client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_peers.h"
#include "zarvel_test.h"

namespace {

using zt::Args;
using zt::client_args;
using zt::Exchange;
using zt::FakeServer;
using zt::ParamLine;
using zt::RealServer;

// Output of a transmitting client whose control connection ends without a verdict. The first text
// goes to standard output, the second to standard error. Both are compared whole, so an extra line
// on either stream fails the test. A refusal prints the same first text but relays the server's
// words instead of the second.
const char failure_pair_out[] = "zarvel-t: v5.5.5: error from server\n";
const char failure_pair_err[] = "server aborted connection\n";

TEST(ClientHandshake, GreetingAndLineOfADefaultClientAreExact)
{
    // The role is the suffix the client puts after its name in its own messages. It goes with
    // trans: 1 and -t when the client sends, 0 and -r when it receives.
    struct Case {
        Args args;
        int trans;
        const char* role;
    };
    const Case cases[] = {{{}, 1, "-t"}, {{"-r"}, 0, "-r"}};
    for (const Case& tc : cases) {
        FakeServer s;
        zt::Proc p = zt::start(client_args(s.ctl, s.data, tc.args));
        ASSERT_TRUE(s.accept_client());
        EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
        s.send("HELO zarvel v5.5.5\n");
        // line() keeps the newline and text() brings its own, so the comparison covers the whole
        // line with every key. base() has no newline, and its callers add one.
        EXPECT_EQ(s.line(), (ParamLine{.port = s.data, .trans = tc.trans}).text());
        // The connection stays open after this, so the client has to stop at the closing KO and
        // cannot rely on the end of the stream.
        s.send("KO\nzarvel-r: v5.5.5: invalid nstream\nnstream = 129\nKO\n");
        zt::Result r = zt::wait(p, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, std::string("zarvel") + tc.role + ": v5.5.5: error from server\n") << r;
        // The first KO and the closing one are not shown, and the "server " prefix stands once,
        // before the first relayed line only.
        EXPECT_EQ(r.err, "server zarvel-r: v5.5.5: invalid nstream\nnstream = 129\n") << r;
    }
}

TEST(ClientHandshake, AnyReplyButOkIsARefusalRelayedToStandardError)
{
    struct Case {
        const char* reply;  // sent after the parameter line, then the connection ends
        const char* err;
    };
    // The first line only decides that this is a refusal and is never shown: KOALA and Okay count
    // as refusals too, since only an upper-case OK accepts. The relay runs to a line KO or to the
    // end of the connection, so "not shown" is dropped in the first case while "second" is kept in
    // the third. With nothing after the first line, as in the last case, the bare prefix remains.
    const Case cases[] = {
        {"KO\nzarvel-r: v5.5.5: invalid tos\ntos = 256\nKO\nnot shown\n",
         "server zarvel-r: v5.5.5: invalid tos\ntos = 256\n"},
        {"KOALA\nline one\nKO\n", "server line one\n"},
        {"Okay\nfirst\nsecond\n", "server first\nsecond\n"},
        {"ok v5.5.5\n", "server "},
    };
    for (const Case& tc : cases) {
        FakeServer s;
        zt::Proc p = zt::start(client_args(s.ctl, s.data, {"-n", "4"}));
        ASSERT_TRUE(s.accept_client());
        s.line();
        s.send("HELO zarvel v5.5.5\n");
        s.line();
        s.send(tc.reply);
        // Needed by the last two cases, which have no closing KO: there the end of the connection
        // is what ends the relay.
        s.hang_up();
        zt::Result r = zt::wait(p, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, failure_pair_out) << tc.reply;
        EXPECT_EQ(r.err, tc.err) << tc.reply;
    }
}

TEST(ClientHandshake, ConnectionEndingBeforeTheVerdictGivesTheFailurePair)
{
    // Without a greeting reply the client must not take the server for an old one and reconnect.
    // Only an explicit KO to the greeting leads to that, as in
    // ServerNotKnowingTheGreetingGetsOnlyBaseKeys.
    for (bool after_greeting : {false, true}) {
        FakeServer s;
        zt::Proc p = zt::start(client_args(s.ctl, s.data, {"-n", "4"}));
        ASSERT_TRUE(s.accept_client());
        s.line();
        if (after_greeting) {
            s.send("HELO zarvel v5.5.5\n");
            // The parameter line is read before the close because closing a TCP socket with unread
            // input sends a reset, and this test is about an orderly end.
            s.line();
        }
        s.hang_up();
        zt::Result r = zt::wait(p, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, failure_pair_out) << r;
        EXPECT_EQ(r.err, failure_pair_err) << r;
    }
}

TEST(ClientHandshake, BareOkIsAcceptedAndTheTestRuns)
{
    FakeServer s;
    // The listener has to exist before the OK is sent, since a transmitter connects to the data
    // port as soon as it is accepted.
    s.listen_data();
    zt::Proc p = zt::start(client_args(s.ctl, s.data, {"-n", "4", "-l", "1000"}));
    ASSERT_TRUE(s.accept_client());
    s.line();
    s.send("HELO zarvel v5.5.5\n");
    s.line();
    s.send("OK\n");
    // Four buffers of 1000 bytes, from -n 4 and -l 1000.
    EXPECT_EQ(s.drain_data(), 4000);
    s.finish();
    zt::Result r = zt::wait(p, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
}

// A reset is final by default, while -a makes the client connect again, five times in all. The
// failure pair still appears once, not once for each attempt.
TEST(ClientHandshake, ResetAfterTheGreetingIsRetriedOnlyWithA)
{
    struct Case {
        Args args;
        int connects;
    };
    const Case cases[] = {{{}, 1}, {{"-a"}, 5}};
    for (const Case& tc : cases) {
        FakeServer s;
        Args extra = tc.args;
        extra.insert(extra.end(), {"-n", "4"});
        zt::Proc p = zt::start(client_args(s.ctl, s.data, extra));
        int connects = 0;
        // The number of connects is what is being measured, so the loop accepts until the client
        // has exited rather than a fixed number of times. The short accept timeout lets it look at
        // the process again, and 50 rounds of 200 ms bound the wait at about 10 seconds.
        for (int round = 0; round < 50 && zt::running(p); ++round) {
            if (!s.accept_client(200)) continue;
            ++connects;
            // Reading the greeting first makes sure the reset falls after it and not during the
            // connect.
            EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
            s.reset();
        }
        zt::Result r = zt::wait(p, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, failure_pair_out) << r;
        EXPECT_EQ(r.err, failure_pair_err) << r;
        EXPECT_EQ(connects, tc.connects);
    }
}

TEST(ClientHandshake, ServerNotKnowingTheGreetingGetsOnlyBaseKeys)
{
    FakeServer s;
    s.listen_data();
    zt::Proc p = zt::start(client_args(s.ctl, s.data, {"-T", "2.5", "-i", "1", "-fparse"}));
    ASSERT_TRUE(s.accept_client());
    EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
    // A refusal of the greeting itself is taken as an old server: the client reconnects and sends
    // no greeting.
    s.send("KO\nunknown request\nKO\n");
    s.hang_up();
    // The reconnect starts with the parameter line.
    ASSERT_TRUE(s.accept_client());
    // Neither -i nor -fparse leaves a key in the line, and 2.5 seconds goes out as the whole
    // number 3.
    EXPECT_EQ(s.line(), (ParamLine{.port = s.data, .trans = 1, .timeout = "3"}).base() + "\n");
    s.send("OK\n");
    // A transmitter opens its data connection, then gives up the test.
    int d = zt::accept_timeout(s.dlfd, 5000);
    // A non-fatal check, so that the client is still waited for when no data connection came. The
    // socket stays open until the client has ended, which shows that it gives up by itself.
    EXPECT_GE(d, 0);
    zt::Result r = zt::wait(p, 10000);
    if (d >= 0) close(d);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    // With no greeting reply there is no version to compare, so it counts as 0.0.0 and both
    // options fall below the version they need.
    EXPECT_EQ(r.out,
              "zarvel-t: interval option not supported by server version 0.0.0, need >= 3.3.2\n"
              "zarvel-t: format option not supported by server version 0.0.0, need >= 3.5.1\n")
        << r;
}

// Older servers: the greeting names the version, the line leaves out what
// that version does not know, and the client says what it dropped.
struct OldServer {
    const char* name;
    const char* greeting;
    Args args;
    const char* third;
    // A function and not a text, because the line contains the data port, which is known only once
    // the FakeServer of that case exists.
    std::string (*line)(int data_port);
    const char* out;          // standard output up to the end of the exchange
    int status;               // -1: the test runs (data drained, status 0)
    bool data_connection;     // the client opens its data connection
};

TEST(ClientHandshake, OlderServersGetLinesTheyKnow)
{
    // Each version is the last one before the version its option needs, such as 3.3.1 against
    // 3.3.2, so the cases pin the boundary. The key list grows with the version: 3.3.1 gets the
    // base keys, 3.5.0 also interval and reverse, 5.0.0 also format, traceroute and irate, and
    // 5.5.0 the keys up to tos.
    const OldServer cases[] = {
        {"interval to 3.3.1", "HELO zarvel v3.3.1\n", {"-i", "1", "-T", "2"}, nullptr,
         [](int port) { return ParamLine{.port = port, .trans = 1, .timeout = "2.000000"}.base() + "\n"; },
         "zarvel-t: interval option not supported by server version 3.3.1, need >= 3.3.2\n", 1, true},
        {"format to 3.5.0", "HELO zarvel v3.5.0\n", {"-fxmitstats", "-n", "4", "-l", "1000"}, nullptr,
         [](int port) {
             // The only case that goes on to run: the dropped format costs a notice and no more.
             // With -n the test is bounded by its buffers, so the timeout is sent as zero.
             return ParamLine{.buflen = 1000, .nbuf = 4, .port = port, .trans = 1, .timeout = "0.000000"}.base() + ", interval = 0.000000, reverse = 0\n";
         },
         "zarvel-t: format option not supported by server version 3.5.0, need >= 3.5.1\n", -1, true},
        {"3rd party to 5.0.0", "HELO zarvel v5.0.0\n", {}, "h3",
         [](int port) {
             return ParamLine{.port = port, .trans = 1}.base() + ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0\n";
         },
         "zarvel-t: 3rd party zarvel not supported by server version 5.0.0, need >= 5.0.1\n", 1, true},
        {"3rd party -S to 5.0.0", "HELO zarvel v5.0.0\n", {}, "-S",
         [](int port) {
             return ParamLine{.port = port, .trans = 1}.base() + ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0\n";
         },
         "zarvel-t: 3rd party zarvel not supported by server version 5.0.0, need >= 5.0.1\n", 1, true},
        {"nodelay of a receiver to 5.5.0", "HELO zarvel v5.5.0\n", {"-r", "-D"}, nullptr,
         [](int port) {
             return ParamLine{.port = port, .trans = 0}.base() +
                    ", interval = 0.000000, reverse = 0, format = 0, traceroute = 0, irate = 0, thirdparty = _NULL_ , "
                    "multicast = 0 , datamss = 0 , tos = 0\n";
         },
         "zarvel-r: TCP_NODELAY opt not supported by server version 5.5.0, need >= 5.5.1\n", 1, false},
    };
    for (const OldServer& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer s;
        // A receiving client listens on the data port itself.
        bool receives = std::find(tc.args.begin(), tc.args.end(), "-r") != tc.args.end();
        // A listener here would take the port that a receiving client has to bind.
        if (!receives) s.listen_data();
        zt::Proc p = zt::start(client_args(s.ctl, s.data, tc.args, tc.third));
        ASSERT_TRUE(s.accept_client());
        EXPECT_EQ(s.line(), "HELO zarvel v5.5.5\n");
        s.send(tc.greeting);
        EXPECT_EQ(s.line(), tc.line(s.data));
        s.send("OK\n");
        zt::Result r;
        if (tc.status < 0) {
            EXPECT_EQ(s.drain_data(), 4000);
            s.finish();
            r = zt::wait(p, 10000);
            EXPECT_TRUE(r.exited && r.status == 0) << r;
            // Only the start is compared, because the results of the completed test follow the
            // notice.
            EXPECT_EQ(r.out.rfind(tc.out, 0), 0u) << r;
        } else {
            // No accept is tried for a receiving client, as no data listener was opened for it and
            // it makes no data connection.
            int d = receives ? -1 : zt::accept_timeout(s.dlfd, tc.data_connection ? 5000 : 300);
            EXPECT_EQ(d >= 0, tc.data_connection);
            r = zt::wait(p, 10000);
            if (d >= 0) close(d);
            EXPECT_TRUE(r.exited && r.status == tc.status) << r;
            EXPECT_EQ(r.out, tc.out) << r;
        }
    }
}

// A server of version 3.1.0 gets 2.5 seconds as 3. The notice about it needs both -v and -r, the
// direction in which the server transmits and applies the limit. With either option alone the
// value is rounded silently.
TEST(ClientHandshake, OldServerTakesTheTimeoutInWholeSeconds)
{
    struct Case {
        Args args;
        const char* role;
        int trans;
        const char* notice;
    };
    const Case cases[] = {
        {{"-r", "-v", "-T", "2.5"}, "-r", 0, "zarvel-r: transmit timeout value rounded up to 3 seconds for old server\n"},
        {{"-r", "-T", "2.5"}, "-r", 0, ""},
        {{"-v", "-T", "2.5"}, "-t", 1, ""},
    };
    for (const Case& tc : cases) {
        FakeServer s;
        zt::Proc p = zt::start(client_args(s.ctl, s.data, tc.args));
        ASSERT_TRUE(s.accept_client());
        s.line();
        s.send("HELO zarvel v3.1.0\n");
        EXPECT_EQ(s.line(), (ParamLine{.port = s.data, .trans = tc.trans, .timeout = "3"}).base() + "\n");
        // The refusal ends the exchange once the line has been checked, so no data port is needed.
        s.send("KO\nold server says no\nKO\n");
        zt::Result r = zt::wait(p, 10000);
        EXPECT_TRUE(r.exited && r.status == 1) << r;
        EXPECT_EQ(r.out, std::string(tc.notice) + "zarvel" + tc.role + ": v5.5.5: error from server\n") << r;
    }
}

// ------------------------------------------------------------ real server

TEST(ServerHandshake, GreetingAnsweredAndTestAccepted)
{
    RealServer srv;
    // With trans = 1 the fake client is the sender, so the real server receives 4 buffers of 1000
    // bytes. 4000 / 1048576 gives the 0.0038 MB looked for below.
    std::string line = ParamLine{.buflen = 1000, .nbuf = 4, .port = srv.data, .trans = 1, .timeout = "0.000000"}.text();
    Exchange e = zt::fake_client_test(srv, true, line, 4000);
    EXPECT_EQ(e.greeting_reply, "HELO zarvel v5.5.5\n");
    EXPECT_EQ(e.verdict, "OK v5.5.5\n");
    // The server received the data and reported it to its client.
    EXPECT_NE(e.rest.find("0.0038 MB"), std::string::npos) << e.rest;
}

TEST(ServerHandshake, LineWithoutGreetingGetsNoGreetingBack)
{
    RealServer srv;
    // An old client's line: no greeting, only base keys, whole-second timeout.
    std::string line = ParamLine{.buflen = 1000, .nbuf = 4, .port = srv.data, .trans = 1, .timeout = "0"}.base();
    // The 12 is the length of the replaced text. If base() stops containing it, find returns npos
    // and replace throws, so the test cannot go on with the wrong version.
    line.replace(line.find("vers = 5.5.5"), 12, "vers = 3.1.0");
    Exchange e = zt::fake_client_test(srv, false, line + "\n", 4000);
    // The verdict is the first line read on this connection, so this also shows that no greeting
    // came before it. The check below covers the rest.
    EXPECT_EQ(e.verdict, "OK v5.5.5\n");
    EXPECT_EQ(e.rest.find("HELO"), std::string::npos) << e.rest;
    EXPECT_NE(e.rest.find("0.0038 MB"), std::string::npos) << e.rest;
}

TEST(ClientHandshake, ServerGivingUpWhileTheClientListensIsShown)
{
    // A receiving client listens for the data connection; the server says
    // something and closes instead of connecting.
    FakeServer s;
    zt::Proc p = zt::start(client_args(s.ctl, s.data, {"-r", "-n", "4"}));
    ASSERT_TRUE(s.accept_client());
    s.line();
    s.send("HELO zarvel v5.5.5\n");
    s.line();
    s.send("OK v5.5.5\n");
    // The message must arrive while the client is already waiting for its data connection. Sent
    // earlier, it could be met at another point of the exchange.
    EXPECT_TRUE(zt::wait_listen(s.data, 5000));
    s.send("zarvel-t: v5.5.5: Error: connect: Connection refused\nerrno=111\n");
    s.hang_up();
    zt::Result r = zt::wait(p, 10000);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_EQ(r.out, "zarvel-r: v5.5.5: error from server\n") << r;
    // After an accepted test the server's text is passed on without the "server " prefix of a
    // refusal, and the abort line follows it.
    EXPECT_EQ(r.err, "zarvel-t: v5.5.5: Error: connect: Connection refused\nerrno=111\nserver aborted connection\n") << r;
}

TEST(ClientHandshake, StandardInputStaysTheDataSourceOfATransmitter)
{
    RealServer srv;
    std::string data(100000, 'd');
    zt::StartOptions opts;
    opts.stdin_data = data;
    zt::Result r = zt::run(srv.client({"-s", "127.0.0.1"}), 20000, opts);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    // The server's figure: 100000 bytes, not the control connection's lines.
    EXPECT_NE(r.out.find("    0.0954 MB /"), std::string::npos) << r;
}

}  // namespace
