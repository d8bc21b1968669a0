// The built program against a real nginx in the private network: whole
// files, a name-based virtual host, another port, ranges, HEAD, an error
// page, and a transfer that a relay breaks so that the retry meets nginx's
// own 206 handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/real_server/fault_relay.h"
#include "tests/real_server/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certificates.h"

namespace {

const std::int64_t kBigFileSize = 50 * 1024 * 1024;
const unsigned short kHttpPort = 80;
// Where nginx listens when the relay takes port 80.
const unsigned short kBehindRelayPort = 8080;

// Random bytes (xorshift), so a misplaced block cannot match by chance.
std::string randomBytes(size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    for (size_t index = 0; index < size; ++index) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[index] = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string readBytes(const std::string& path) {
    std::string bytes;
    return readFileBytes(path, bytes) ? bytes : "<missing>";
}

// Index of the first differing byte, for a readable failure on 50 MiB.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    size_t index = 0;
    while (index < expected.size() && index < actual.size() && expected[index] == actual[index]) ++index;
    return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
           ", first difference at byte " + std::to_string(index);
}

class RealNginx : public testing::Test {
protected:
    static std::string directory;
    static std::string bigFile;

    static void SetUpTestSuite() {
        if (findNginx().empty()) return;
        directory = makeScratchDirectory();
        bigFile = randomBytes(static_cast<size_t>(kBigFileSize), 0x9E3779B97F4A7C15ull);
        std::string www = directory + "www/";
        if (directory.empty() || mkdir(www.c_str(), 0755) != 0 || !writeFileBytes(www + "big.bin", bigFile)) {
            directory.clear();
        }
    }

    static void TearDownTestSuite() {
        removeScratchDirectory(directory);
        bigFile.clear();
    }

    void SetUp() override {
        if (findNginx().empty()) GTEST_SKIP() << "nginx is not installed: the tests against a real server are skipped";
        ASSERT_FALSE(directory.empty()) << "cannot write the served files";
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        output = directory + "out-" + name;
    }

    // Starts nginx on the port, for one name only when serverName is given.
    // Returns 1, or 0 after a test failure.
    int startServer(NginxServer& server, unsigned short port, const std::string& serverName = "") {
        std::string prefix = directory + "nginx-" + std::to_string(port) + "/";
        mkdir(prefix.c_str(), 0755);
        if (startNginx(server, prefix, directory + "www", port, serverName)) return 1;
        ADD_FAILURE() << "nginx did not start:\n" << nginxErrors(server);
        return 0;
    }

    // Runs the program on the server argument; an empty path is left out.
    ProgramOutcome fetch(const std::vector<std::string>& options, const std::string& path,
                         const std::string& serverArgument = "127.0.0.1") {
        std::vector<std::string> arguments{WEBHAUL_BINARY, "-w0"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {output, serverArgument});
        if (!path.empty()) arguments.push_back(path);
        ProgramOptions deadline;
        deadline.deadlineMillis = 60000;
        return runProgram(arguments, deadline);
    }

    std::string output;
};

std::string RealNginx::directory;
std::string RealNginx::bigFile;

TEST_F(RealNginx, WholeFileArrivesByteExact) {
    NginxServer server;
    if (!startServer(server, kHttpPort)) return;
    ProgramOutcome outcome = fetch({"-v5"}, "/big.bin");
    stopNginx(server);
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError.substr(0, 2000);
    EXPECT_NE(std::string::npos, outcome.standardError.find("Reply status: 200\n"));
    EXPECT_NE(std::string::npos, outcome.standardError.find("Body bytes received: 52428800\n"));
    EXPECT_EQ("", outcome.standardOutput);
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

// Eight connections, each asking nginx for its own range, and halves of
// the largest gaps taken by the connections that finish first.
TEST_F(RealNginx, PartsArriveByteExact) {
    NginxServer server;
    if (!startServer(server, kHttpPort)) return;
    ProgramOutcome outcome = fetch({"-v1", "-s8"}, "/big.bin");
    stopNginx(server);
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError.substr(0, 2000);
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
    EXPECT_EQ("<missing>", readBytes(output + ".webhaul"));
}

// auth_basic: the login in the URL opens /private/ to every part, -d
// proves what they wrote, and a wrong password ends the run with 3.
TEST_F(RealNginx, LoginOpensPrivateFilesChecksumProvesThem) {
    NginxServer server;
    if (!startServer(server, kHttpPort)) return;
    ProgramOutcome outcome = fetch({"-v3", "-s4", "-d" + sha256Hex(bigFile)}, "", "http://build:s3cret@127.0.0.1/private/big.bin");
    std::string stored = readBytes(output);
    ProgramOutcome refused = fetch({"-v1"}, "", "http://build:wrong@127.0.0.1/private/big.bin");
    stopNginx(server);
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError.substr(0, 2000);
    EXPECT_NE(std::string::npos, outcome.standardError.find("SHA-256 checked: " + sha256Hex(bigFile) + "\n"));
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
    EXPECT_EQ(3, refused.exitStatus);
    EXPECT_EQ("Authentication refused by the server\n", refused.standardError);
}

// A name-based virtual host: the site comes only to a request whose Host
// line names it; the same request to the address gets the default 404.
TEST_F(RealNginx, VirtualHostAnswersOnlyToItsName) {
    NginxServer server;
    if (!startServer(server, kHttpPort, "localhost")) return;
    ProgramOutcome named = fetch({"-v9"}, "/big.bin", "localhost");
    std::string stored = readBytes(output);
    ProgramOutcome unnamed = fetch({"-v5"}, "/big.bin", "127.0.0.1");
    stopNginx(server);
    std::string log = named.standardError.substr(0, 2000);
    EXPECT_EQ(0, named.exitStatus) << log;
    EXPECT_NE(std::string::npos, named.standardError.find("                 Host: localhost\r\n")) << log;
    EXPECT_NE(std::string::npos, named.standardError.find("Reply status: 200\n")) << log;
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
    EXPECT_EQ(0, unnamed.exitStatus) << unnamed.standardError;
    EXPECT_NE(std::string::npos, unnamed.standardError.find("Reply status: 404\n")) << unnamed.standardError;
}

TEST_F(RealNginx, UrlWithAnotherPortArrivesByteExact) {
    NginxServer server;
    if (!startServer(server, kBehindRelayPort)) return;
    ProgramOutcome outcome = fetch({"-v9"}, "", "http://127.0.0.1:8080/big.bin");
    stopNginx(server);
    std::string log = outcome.standardError.substr(0, 2000);
    EXPECT_EQ(0, outcome.exitStatus) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("address=127.0.0.1, port=8080...\n")) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("Sending request: GET /big.bin HTTP/1.0\r\n")) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("                 Host: 127.0.0.1:8080\r\n")) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("Reply status: 200\n")) << log;
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

TEST_F(RealNginx, Ipv6AddressArrivesByteExact) {
    if (!loopbackHasIpv6()) GTEST_SKIP() << "the private network has no IPv6: the [::1] fetch is skipped";
    NginxServer server;
    if (!startServer(server, kBehindRelayPort)) return;
    ProgramOutcome outcome = fetch({"-v9"}, "", "http://[::1]:8080/big.bin");
    stopNginx(server);
    std::string log = outcome.standardError.substr(0, 2000);
    EXPECT_EQ(0, outcome.exitStatus) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("address=::1, port=8080...\n")) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("                 Host: [::1]:8080\r\n")) << log;
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

// Lays a hosts file that gives name both ::1 and 127.0.0.1 (and localhost
// 127.0.0.1, as the other tests expect) over the system's, for this
// process and the programs it starts. Returns "", or why it could not.
std::string bindDualStackName(const std::string& directory, const std::string& name) {
    std::string hosts = directory + "hosts";
    if (!writeFileBytes(hosts, "127.0.0.1 localhost\n::1 " + name + "\n127.0.0.1 " + name + "\n")) return "cannot write " + hosts;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("cannot bind a hosts file: ") + std::strerror(errno);
    }
    return "";
}

// A name with an IPv6 address where nothing listens (nginx has [::1] on
// 8080 only) and an IPv4 address where nginx does: the next address is tried.
TEST_F(RealNginx, NextAddressTriedAfterRefusedIpv6) {
    if (!loopbackHasIpv6()) GTEST_SKIP() << "the private network has no IPv6: the dual-stack name is skipped";
    std::string why = bindDualStackName(directory, "dual.test");
    if (!why.empty()) GTEST_SKIP() << why;
    NginxServer server;
    if (!startServer(server, kBehindRelayPort)) return;
    ProgramOutcome outcome = fetch({"-v9"}, "", "http://dual.test:8081/big.bin");
    stopNginx(server);
    std::string log = outcome.standardError.substr(0, 2000);
    EXPECT_EQ(0, outcome.exitStatus) << log;
    EXPECT_NE(std::string::npos, log.find("address=::1, port=8081...\nconnect([::1]:8081): Connection refused\n"
                                          "Connecting to server, address=127.0.0.1, port=8081...\n")) << log;
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

// nginx's own redirects: to another location, to another port, to https.
TEST_F(RealNginx, RedirectsFollowedByteExact) {
    NginxServer server, secure;
    std::string prefix = directory + "nginx-tls-redirected/";
    mkdir(prefix.c_str(), 0755);
    if (!startServer(server, kBehindRelayPort)) return;
    ASSERT_TRUE(startTlsNginx(secure, prefix, directory + "www", 8443, kLeafLocalhost)) << nginxErrors(secure);
    setenv("SSL_CERT_FILE", testAuthorityBundle().c_str(), 1);
    ProgramOutcome toHttps = fetch({"-v3"}, "", "http://127.0.0.1:8080/to-https");
    std::string httpsStored = readBytes(output);
    ProgramOutcome moved = fetch({"-v3"}, "", "http://127.0.0.1:8080/moved");
    std::string movedStored = readBytes(output);
    ProgramOutcome otherPort = fetch({"-v4"}, "/other-port", "127.0.0.1:8080");
    stopNginx(server);
    stopNginx(secure);
    EXPECT_EQ(0, toHttps.exitStatus) << toHttps.standardError;
    EXPECT_EQ(0, toHttps.standardError.find("Redirected to https://localhost:8443/big.bin\n")) << toHttps.standardError;
    EXPECT_TRUE(httpsStored == bigFile) << firstDifference(bigFile, httpsStored);
    EXPECT_EQ(0, moved.exitStatus) << moved.standardError;
    EXPECT_EQ(0, moved.standardError.find("Redirected to http://127.0.0.1:8080/big.bin\n")) << moved.standardError;
    EXPECT_TRUE(movedStored == bigFile) << firstDifference(bigFile, movedStored);
    EXPECT_EQ(0, otherPort.exitStatus) << otherPort.standardError;
    std::string log = otherPort.standardError.substr(0, 2000);
    EXPECT_NE(std::string::npos, log.find("** Status: HTTP/1.1 302 Moved Temporarily\nRedirected to http://127.0.0.1:8081/big.bin\n"))
        << log;
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

struct RangeCase {
    const char* name;
    const char* option;
    std::int64_t first;
    std::int64_t last;  // inclusive; what nginx serves, cut at the file's end
    const char* rangeLine;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RangeCase& value, std::ostream* stream) { *stream << value.name; }

const RangeCase kRangeCases[] = {
    {"FirstByteOnly", "-r0-0", 0, 0, "Range: bytes=0-0\r\n"},
    {"InsideTheFile", "-r100-199", 100, 199, "Range: bytes=100-199\r\n"},
    {"LastHundredBytes", "-r52428700-52428799", 52428700, 52428799, "Range: bytes=52428700-52428799\r\n"},
    {"PastTheEndIsCut", "-r52428790-52428899", 52428790, 52428799, "Range: bytes=52428790-52428899\r\n"},
    {"OpenEnded", "-r52000000--1", 52000000, 52428799, "Range: bytes=52000000-\r\n"},
};

class RealNginxRange : public RealNginx, public testing::WithParamInterface<RangeCase> {};

TEST_P(RealNginxRange, StoresExactlyTheAskedBytes) {
    const RangeCase& range = GetParam();
    NginxServer server;
    if (!startServer(server, kHttpPort)) return;
    ProgramOutcome outcome = fetch({"-v9", range.option}, "/big.bin");
    stopNginx(server);
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError.substr(0, 2000);
    EXPECT_NE(std::string::npos, outcome.standardError.find(range.rangeLine)) << outcome.standardError.substr(0, 2000);
    EXPECT_NE(std::string::npos, outcome.standardError.find("Reply status: 206\n"));
    std::string expected = bigFile.substr(static_cast<size_t>(range.first), static_cast<size_t>(range.last - range.first + 1));
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == expected) << firstDifference(expected, stored);
}

INSTANTIATE_TEST_SUITE_P(Ranges, RealNginxRange, testing::ValuesIn(kRangeCases),
                         [](const testing::TestParamInfo<RangeCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(RealNginx, HeadShowsHeadersAndLeavesFileEmpty) {
    NginxServer server;
    if (!startServer(server, kHttpPort)) return;
    ProgramOutcome outcome = fetch({"-h", "-v5"}, "/big.bin");
    stopNginx(server);
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError;
    EXPECT_NE(std::string::npos, outcome.standardError.find("** Status: HTTP/1.1 200 OK\n")) << outcome.standardError;
    EXPECT_NE(std::string::npos, outcome.standardError.find("** Header: Content-Length: 52428800\n"));
    EXPECT_NE(std::string::npos, outcome.standardError.find("** Header: Accept-Ranges: bytes\n"));
    EXPECT_NE(std::string::npos, outcome.standardError.find("Body bytes received: 0\n"));
    EXPECT_EQ("", readBytes(output));
}

TEST_F(RealNginx, NotFoundPageIsStoredWithStatusZero) {
    NginxServer server;
    if (!startServer(server, kHttpPort)) return;
    ProgramOutcome outcome = fetch({"-v5"}, "/missing.bin");
    stopNginx(server);
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError;
    EXPECT_NE(std::string::npos, outcome.standardError.find("Reply status: 404\n")) << outcome.standardError;
    std::string stored = readBytes(output);
    EXPECT_NE(std::string::npos, stored.find("404 Not Found")) << stored;
    EXPECT_NE(std::string::npos, outcome.standardError.find("Body bytes received: " + std::to_string(stored.size()) + "\n"));
}

struct BreakCase {
    const char* name;
    std::int64_t resetAfterBytes;  // reply bytes the relay lets through first
    const char* option;            // "" or a range option
    std::int64_t first;            // the bytes the file must end with
    std::int64_t last;
    const char* retryRangePrefix;  // how the retried request's range begins
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BreakCase& value, std::ostream* stream) { *stream << value.name; }

const BreakCase kBreakCases[] = {
    // Mid-body: nginx announced ranges, so the retry asks for the rest.
    {"ResetMidBodyResumesWithRange", 20 * 1024 * 1024 + 12345, "", 0, kBigFileSize - 1, "Range: bytes="},
    // Before Accept-Ranges arrived: the retry fetches the whole file again.
    {"ResetInHeaderSectionStartsOver", 40, "", 0, kBigFileSize - 1, nullptr},
    // A broken asked range resumes inside it and keeps its end.
    {"ResetInsideAskedRangeKeepsItsEnd", 5 * 1024 * 1024, "-r1000-30000000", 1000, 30000000, "Range: bytes="},
};

class RealNginxBreak : public RealNginx, public testing::WithParamInterface<BreakCase> {};

TEST_P(RealNginxBreak, RetryEndsByteExactWithStatus10) {
    const BreakCase& broken = GetParam();
    NginxServer server;
    if (!startServer(server, kBehindRelayPort)) return;
    FaultRelay relay;
    ASSERT_EQ(0, startFaultRelay(relay, kHttpPort, kBehindRelayPort, broken.resetAfterBytes));
    std::vector<std::string> options{"-v9"};
    if (broken.option[0] != '\0') options.push_back(broken.option);
    ProgramOutcome outcome = fetch(options, "/big.bin");
    std::vector<std::string> requests = stopFaultRelay(relay);
    stopNginx(server);
    std::string log = outcome.standardError.substr(0, 3000);
    EXPECT_EQ(10, outcome.exitStatus) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("recv: ")) << log;
    ASSERT_EQ(2u, requests.size()) << log;
    if (broken.retryRangePrefix == nullptr) {
        EXPECT_EQ("GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", requests[1]);
    } else {
        EXPECT_NE(std::string::npos, requests[1].find(broken.retryRangePrefix)) << requests[1];
        EXPECT_NE(std::string::npos, outcome.standardError.find("** Status: HTTP/1.1 206 Partial Content\n")) << log;
    }
    if (broken.option[0] != '\0') {
        EXPECT_NE(std::string::npos, requests[1].find("-30000000\r\n")) << requests[1];
    }
    std::string expected = bigFile.substr(static_cast<size_t>(broken.first), static_cast<size_t>(broken.last - broken.first + 1));
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == expected) << firstDifference(expected, stored);
}

INSTANTIATE_TEST_SUITE_P(Breaks, RealNginxBreak, testing::ValuesIn(kBreakCases),
                         [](const testing::TestParamInfo<BreakCase>& caseInfo) { return std::string(caseInfo.param.name); });


// Over TLS: nginx with a leaf of the test certificates, trusted through
// SSL_CERT_FILE as any OpenSSL program would be told.
struct TlsCase {
    const char* name;
    const char* leaf;     // "" for plain nginx on the TLS port
    std::vector<std::string> options;
    const char* url;
    int exitStatus;
    const char* line;     // what standard error must hold
    int stored;           // 1: the whole file, 0: nothing
};

void PrintTo(const TlsCase& value, std::ostream* stream) { *stream << value.name; }

const TlsCase kTlsCases[] = {
    {"TrustedArrivesByteExact", kLeafLocalhost, {"-v9"}, "https://localhost/big.bin", 0,
     "TLS: certificate checked: trusted, valid and for this name\n", 1},
    {"UntrustedRefused", kLeafUntrusted, {}, "https://localhost:8443/big.bin", 5,
     "TLS: the certificate of localhost is not trusted (self-signed or unknown authority)\n", 0},
    {"OtherNameRefused", kLeafOtherName, {}, "https://localhost/big.bin", 5,
     "TLS: the certificate of localhost is for other.test, not localhost\n", 0},
    {"AnyAcceptedWithK", kLeafUntrusted, {"-k", "-v9"}, "https://localhost:8443/big.bin", 0,
     "TLS: certificate not checked (-k)\n", 1},
    {"PlainServerOnTlsPortRefused", "", {}, "https://127.0.0.1:8443/big.bin", 5,
     "TLS: 127.0.0.1 did not answer with TLS\n", 0},
};

class RealNginxTls : public RealNginx, public testing::WithParamInterface<TlsCase> {};

TEST_P(RealNginxTls, ChecksTheCertificate) {
    const TlsCase& tls = GetParam();
    setenv("SSL_CERT_FILE", testAuthorityBundle().c_str(), 1);
    unsigned short port = std::string(tls.url).find(":8443") != std::string::npos ? 8443 : 443;
    NginxServer server;
    std::string prefix = directory + "nginx-tls-" + std::to_string(port) + "/";
    mkdir(prefix.c_str(), 0755);
    int started = tls.leaf[0] != '\0' ? startTlsNginx(server, prefix, directory + "www", port, tls.leaf)
                                       : startNginx(server, prefix, directory + "www", port);
    ASSERT_TRUE(started) << nginxErrors(server);
    ProgramOutcome outcome = fetch(tls.options, "", tls.url);
    stopNginx(server);
    std::string log = outcome.standardError.substr(0, 3000);
    EXPECT_EQ(tls.exitStatus, outcome.exitStatus) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find(tls.line)) << log;
    std::string stored = readBytes(output);
    std::string expected = tls.stored ? bigFile : "";
    EXPECT_TRUE(stored == expected) << firstDifference(expected, stored);
}

INSTANTIATE_TEST_SUITE_P(Tls, RealNginxTls, testing::ValuesIn(kTlsCases),
                         [](const testing::TestParamInfo<TlsCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Through tinyproxy: plain http with the absolute URL in the request
// line, and https through the tunnel CONNECT opens, the name still checked.
TEST_F(RealNginx, ProxiedFetchesArriveByteExact) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed: the proxy rows are skipped";
    NginxServer plain, secure, proxy;
    std::string prefix = directory + "nginx-tls-proxied/";
    mkdir(prefix.c_str(), 0755);
    ASSERT_TRUE(startServer(plain, kBehindRelayPort));
    ASSERT_TRUE(startTlsNginx(secure, prefix, directory + "www", 8443, kLeafLocalhost)) << nginxErrors(secure);
    ASSERT_TRUE(startTinyproxy(proxy, prefix, 3128)) << nginxErrors(proxy);
    setenv("SSL_CERT_FILE", testAuthorityBundle().c_str(), 1);
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    setenv("https_proxy", "127.0.0.1:3128", 1);
    ProgramOutcome outcomes[] = {fetch({"-v9"}, "", "http://localhost:8080/big.bin"),
                                 fetch({"-v9"}, "", "https://localhost:8443/big.bin")};
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    for (NginxServer* server : {&proxy, &secure, &plain}) stopNginx(*server);
    const char* requestLines[] = {"Sending request: GET http://localhost:8080/big.bin HTTP/1.0\r\n",
                                  "Sending request: CONNECT localhost:8443 HTTP/1.0\r\n"};
    for (int index = 0; index < 2; ++index) {
        std::string log = outcomes[index].standardError.substr(0, 3000);
        EXPECT_EQ(0, outcomes[index].exitStatus) << log;
        EXPECT_EQ(0, log.find("Using proxy 127.0.0.1:3128\nConnecting to server, address=127.0.0.1, port=3128...\n")) << log;
        EXPECT_NE(std::string::npos, log.find(requestLines[index])) << log;
    }
    EXPECT_NE(std::string::npos, outcomes[1].standardError.find("TLS: certificate checked: trusted, valid and for this name\n"));
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

// A reset mid-body over TLS: the retry resumes with a range, byte-exact.
TEST_F(RealNginx, TlsResetMidBodyResumes) {
    setenv("SSL_CERT_FILE", testAuthorityBundle().c_str(), 1);
    NginxServer server;
    std::string prefix = directory + "nginx-tls-relayed/";
    mkdir(prefix.c_str(), 0755);
    ASSERT_TRUE(startTlsNginx(server, prefix, directory + "www", 8443, kLeafLocalhost)) << nginxErrors(server);
    FaultRelay relay;
    ASSERT_EQ(0, startFaultRelay(relay, 443, 8443, 20 * 1024 * 1024));
    ProgramOutcome outcome = fetch({"-v4"}, "", "https://localhost/big.bin");
    std::vector<std::string> requests = stopFaultRelay(relay);
    stopNginx(server);
    std::string log = outcome.standardError.substr(0, 3000);
    EXPECT_EQ(10, outcome.exitStatus) << log;
    EXPECT_EQ(2u, requests.size()) << log;
    EXPECT_NE(std::string::npos, outcome.standardError.find("** Status: HTTP/1.1 206 Partial Content\n")) << log;
    std::string stored = readBytes(output);
    EXPECT_TRUE(stored == bigFile) << firstDifference(bigFile, stored);
}

}  // namespace
