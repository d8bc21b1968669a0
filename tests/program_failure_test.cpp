// Runs of the built program that fail before or outside the transfer: a
// name that does not resolve, a file that cannot be opened or written,
// and a server that drops the connection before reading the request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/loopback.h"
#include "tests/support/run_program.h"

namespace {

// Names under .invalid never resolve; inside the private network no name
// server is reachable either, so the lookup fails at once, as one that may
// succeed later.
const char kUnresolvableName[] = "no-such-host.invalid";
// A name with an empty label is refused without asking a name server.
const char kMalformedName[] = "bad..name";

#ifdef WEBHAUL_UNDER_WINE
// Windows reads environment names without regard to case.
const char kBadUpperCaseProxy[] = "Bad proxy in https_proxy (a proxy is http://[user:password@]host[:port])\n";
#else
const char kBadUpperCaseProxy[] = "Bad proxy in HTTPS_PROXY (a proxy is http://[user:password@]host[:port])\n";
#endif

struct EarlyFailureCase {
    const char* name;
    std::vector<std::string> arguments;  // "OUT" is the output file
    const char* outputName;              // in the scratch directory
    int exitStatus;
    const char* standardError;
    std::string environment = "";  // "NAME=value" for the program
};

class EarlyFailure : public testing::TestWithParam<EarlyFailureCase> {};

// A run that cannot resolve its server or open its file never connects
// and leaves no file behind.
TEST_P(EarlyFailure, ReportsOneLineAndConnectsNowhere) {
    const EarlyFailureCase& failure = GetParam();
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    ProgramOptions options;
    options.deadlineMillis = 10000;
    options.environment = {failure.environment};
    std::vector<ConnectionScript> scripts = {{sendData(httpReply("HTTP/1.0 200 OK", {}, "x")), closeInOrder()}};
    std::string output = scratch.path + failure.outputName;
    Exchange exchange = runAgainstServer(scripts, programWith(failure.arguments, output), options);
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(0, exchange.outcome.timedOut);
    EXPECT_EQ(failure.exitStatus, exchange.outcome.exitStatus);
    EXPECT_EQ(failure.standardError, exchange.outcome.standardError);
    EXPECT_EQ("", exchange.outcome.standardOutput);
    EXPECT_TRUE(exchange.requests.empty());
    EXPECT_TRUE(directoryEntries(scratch.path).empty());
}

const EarlyFailureCase kEarlyFailureCases[] = {
    {"UnresolvableNameTraced",
     {"-v9", "OUT", kUnresolvableName, "/f"},
     "out.bin",
     2,
     "Looking up address of host \"no-such-host.invalid\"...\nGetHostByName: Try again\nCleaning up...\n"},
    {"UnresolvableNameDefault", {"OUT", kUnresolvableName}, "out.bin", 2, "GetHostByName: Try again\n"},
    {"UnresolvableNameSilent", {"-v0", "OUT", kUnresolvableName}, "out.bin", 2, ""},
    // A malformed name fails before any name server is asked.
    {"MalformedName", {"OUT", kMalformedName}, "out.bin", 2, "GetHostByName: Host not found\n"},
    {"MissingDirectoryTraced",
     {"-v9", "OUT", "127.0.0.1"},
     "missing/out.bin",
     4,
     "fopen: No such file or directory\nCleaning up...\n"},
    {"MissingDirectoryDefault", {"OUT", "127.0.0.1"}, "missing/out.bin", 4, "fopen: No such file or directory\n"},
    // 255.255.255.255 is no dotted address to the address parser, so it is
    // looked up; the missing directory then ends the run before any connect.
    {"BroadcastAddressLookedUp",
     {"-v9", "OUT", "255.255.255.255"},
     "missing/out.bin",
     4,
     "Looking up address of host \"255.255.255.255\"...\nfopen: No such file or directory\nCleaning up...\n"},
    {"UnresolvableNameWithPortLooksUpName",
     {"-v9", "OUT", std::string("http://") + kUnresolvableName + ":8080/f"},
     "out.bin",
     2,
     "Looking up address of host \"no-such-host.invalid\"...\nGetHostByName: Try again\nCleaning up...\n"},
    // A bad server argument ends the run before the socket layer starts,
    // so not even the clean-up shows.
    {"OtherSchemeRefused", {"-v9", "OUT", "ftp://127.0.0.1/f"}, "out.bin", 1, "Unsupported scheme: ftp\n"},
    {"LoginWithColonInUserRefused", {"OUT", "http://us%3Aer:pass@127.0.0.1/f"}, "out.bin", 1,
     "Bad login in the URL: a ':' in the user name\n"},
    {"MalformedChecksumRefused", {"-d0123", "OUT", "127.0.0.1"}, "out.bin", 1,
     "Bad checksum: \"0123\" (-d takes the SHA-256 as 64 hex digits)\n"},
    {"ChecksumOfHeadRefused", {"-h", "-d" + std::string(64, 'A'), "OUT", "127.0.0.1"}, "out.bin", 1,
     "Checksum: -d cannot be used with -h, which stores no body\n"},
    {"EmptyHostRefused", {"OUT", "http://:8080/f"}, "out.bin", 1, "Empty host name in the server address\n"},
    {"BadPortRefused", {"-v9", "OUT", "127.0.0.1:99999", "/f"}, "out.bin", 1,
     "Bad port: \"99999\" (a port is a number from 1 to 65535)\n"},
    {"BadUrlPortSilent", {"-v0", "OUT", "http://127.0.0.1:0/f"}, "out.bin", 1, ""},
    {"PathThatAddsARequestRefused", {"OUT", "127.0.0.1", "/a HTTP/1.0\r\nX-Evil: 1\r\n\r\nGET /b"}, "out.bin", 1,
     "The path holds a control character, which could end the request line\n"},
    {"ProxyOfOtherSchemeRefused", {"OUT", "127.0.0.1"}, "out.bin", 1, "The proxy in http_proxy is not an http:// proxy\n",
     "http_proxy=socks5://127.0.0.1:1080"},
    {"BadProxyRefused", {"OUT", "https://127.0.0.1"}, "out.bin", 1, kBadUpperCaseProxy, "HTTPS_PROXY=http://127.0.0.1:x"},
    {"ProxyNameLookedUpNotTheServer", {"-v9", "OUT", "no-such-host.invalid"}, "missing/out.bin", 4,
     "fopen: No such file or directory\nCleaning up...\n", "http_proxy=127.0.0.1"},
    // Past a limit, a value is refused whole, never cut or written past its buffer.
    {"ProxyCredentialsTooLong", {"OUT", "127.0.0.1"}, "out.bin", 1, "Bad proxy in http_proxy: the credentials are too long\n",
     "http_proxy=http://" + std::string(1000, 'u') + ":" + std::string(50, 'p') + "@127.0.0.1:80"},
    {"ProxyValueTooLong", {"OUT", "https://127.0.0.1"}, "out.bin", 1, "Bad proxy in https_proxy: the value is too long\n",
     "https_proxy=" + std::string(5000, 'p')},
#ifndef WEBHAUL_UNDER_WINE  // a Windows command line holds at most 32,767 characters
    {"PathTooLong", {"OUT", "127.0.0.1", "/" + std::string(65533, 'p') + " "}, "out.bin", 1, "The path is too long\n"},
#endif
    {"HostTooLong", {"OUT", "http://" + std::string(300, 'h') + "/f"}, "out.bin", 1, "The host name is too long\n"},
    {"HostWithWordAfterRefused", {"OUT", "127.0.0.1 evil"}, "out.bin", 1,
     "Bad host name: \"127.0.0.1 evil\" (letters, digits, '-', '_' and '.', or an IPv6 address in brackets)\n"},
#ifdef WEBHAUL_UNDER_WINE
    // Windows Sockets 1.1 has no IPv6.
    {"Ipv6AddressRefused", {"OUT", "http://[::1]:8080/f"}, "out.bin", 1, "IPv6 is not available on this platform\n"},
#else
    {"Ipv6AddressNotLookedUp", {"-v9", "OUT", "[::1]:1"}, "missing/out.bin", 4,
     "fopen: No such file or directory\nCleaning up...\n"},
    {"DotSlashUrlIsAFileName", {"./http://127.0.0.1/f", "127.0.0.1"}, "out.bin", 4, "fopen: No such file or directory\n"},
#endif
};

INSTANTIATE_TEST_SUITE_P(BeforeTransfer, EarlyFailure, testing::ValuesIn(kEarlyFailureCases),
                         nameOf<EarlyFailureCase>);

struct FullDiskCase {
    const char* name;
    size_t bodySize;
    const char* standardError;  // at -v1
};

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

// A file that refuses bytes ends the run with one line and status 4, and
// no retry: the server sees one request.
TEST_P(FullDisk, EndsRunWithoutRetry) {
    const FullDiskCase& full = GetParam();
    std::string body = patternBytes(full.bodySize, 3);
    std::string reply = httpReply("HTTP/1.0 200 OK",
                                  {"Content-Length: " + std::to_string(body.size()), "Accept-Ranges: bytes"}, body);
    std::vector<ConnectionScript> scripts = {{sendData(reply, 16384), closeInOrder()},
                                             {sendData(reply), closeInOrder()}};
    Exchange exchange = runAgainstServer(scripts, {WEBHAUL_BINARY, "-v1", "/dev/full", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(4, exchange.outcome.exitStatus);
    EXPECT_EQ(full.standardError, exchange.outcome.standardError);
    EXPECT_EQ("", exchange.outcome.standardOutput);
    EXPECT_EQ(1u, exchange.requests.size());
}

// The file is buffered 64 KiB: a smaller body fails when the attempt
// writes its buffer out, a larger one while it is written. The buffer is
// written out before the close, since some runtimes' close hides a failed
// last write.
const FullDiskCase kFullDiskCases[] = {
    {"SmallBodyFailsAtAttemptEnd", 256, "fflush: No space left on device\n"},
    {"BodyJustInsideBuffer", 64 * 1024 - 1, "fflush: No space left on device\n"},
    {"LargeBodyFailsAtWrite", 300 * 1024, "fwrite: No space left on device\n"},
};

INSTANTIATE_TEST_SUITE_P(DevFull, FullDisk, testing::ValuesIn(kFullDiskCases),
                         nameOf<FullDiskCase>);

// At the default verbosity the progress line comes first, then the failure.
TEST(FullDisk, ProgressThenWriteFailure) {
    std::string reply = httpReply("HTTP/1.0 200 OK", {"Content-Length: 256"}, patternBytes(256));
    Exchange exchange =
        runAgainstServer({{sendData(reply), closeInOrder()}}, {WEBHAUL_BINARY, "/dev/full", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(4, exchange.outcome.exitStatus);
    EXPECT_EQ("\rReceived 256/256 (100.0%)...\nfflush: No space left on device\n", exchange.outcome.standardError);
}

// Accepts connections on the listener and drops each at once, unread, with
// a reset, until told to stop.
void dropConnections(int listener, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd watched = {listener, POLLIN, 0};
        if (poll(&watched, 1, 20) <= 0) continue;
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        linger abort = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(connection);
    }
}

// Writing to a connection the server has dropped is a failed attempt,
// never a death by SIGPIPE: every attempt fails, so the retries give up.
// Whether a send meets the dropped connection depends on timing, so the
// run is repeated.
TEST(DroppedConnection, NoDeathBySignal) {
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    int listener = listenOnLoopback(80);
    ASSERT_LE(0, listener);
    std::atomic<bool> stop{false};
    std::thread server(dropConnections, listener, std::cref(stop));
    std::vector<ProgramOutcome> outcomes;
    for (int run = 0; run < 5; ++run) {
        outcomes.push_back(runProgram(programWith({"-v1", "-w0", "OUT", "127.0.0.1", "/f"}, scratch.path + "out.bin")));
    }
    stop = true;
    server.join();
    close(listener);
    for (const ProgramOutcome& outcome : outcomes) {
        EXPECT_EQ(0, outcome.killedBySignal);
    #ifdef WEBHAUL_UNDER_WINE
    // Wine may fail the connect itself when the reset follows the handshake
    // at once (Windows completes the connect first): 12 is Wine's own.
    EXPECT_TRUE(outcome.exitStatus >= 12 && outcome.exitStatus <= 14) << outcome.exitStatus;
#else
    EXPECT_TRUE(outcome.exitStatus == 13 || outcome.exitStatus == 14) << outcome.exitStatus;
#endif
        EXPECT_EQ("", outcome.standardOutput);
    }
}

}  // namespace
