// Logins with the built program: the Authorization line each request
// carries (from the URL or .netrc), where it stays behind, and how a 401
// ends a run that has a login.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certificates.h"

namespace {

const char kLoginUrl[] = "http://build:s3cret@127.0.0.1/f";
const char kBasic[] = "Basic YnVpbGQ6czNjcmV0";  // build:s3cret

ConnectionScript answer(const std::string& statusLine, const std::vector<std::string>& headers,
                        const std::string& body = "ok") {
    std::vector<std::string> all = headers;
    all.push_back("Content-Length: " + std::to_string(body.size()));
    return {sendData(httpReply(statusLine, all, body)), closeInOrder()};
}

const ConnectionScript kOk = answer("HTTP/1.0 200 OK", {});
const ConnectionScript kBasicRefusal = answer("HTTP/1.0 401 Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}, "no");

ConnectionScript redirectTo(const std::string& location) {
    return answer("HTTP/1.0 302 Found", {"Location: " + location}, "");
}

struct LoginCase {
    const char* name;
    std::vector<std::string> arguments;  // "OUT" is the output file
    std::vector<ConnectionScript> scripts;
    int exitStatus;
    std::string standardError;                // "NETRC" stands for the .netrc's path
    std::vector<std::string> authorizations;  // each request's, "" for none
    const char* netrc = nullptr;              // the .netrc text NETRC names; "-": a missing one; null: no NETRC
    int netrcMode = 0600;
    std::vector<ConnectionScript> tlsOn8443 = {};  // served with TLS on port 8443 (https on port 443 then too)
};

// Returns the value of the request's Authorization line, or "".
std::string authorizationOf(const std::string& request) {
    size_t start = request.find("\r\nAuthorization: ");
    if (start == std::string::npos) return "";
    start += 17;
    return request.substr(start, request.find("\r\n", start) - start);
}

class Login : public testing::TestWithParam<LoginCase> {};

TEST_P(Login, SendsCredentialsOnlyToTheirServer) {
    const LoginCase& c = GetParam();
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    std::string netrc = scratch.path + "netrc";
    ProgramOptions options;
    options.environment = {"HOME=" + scratch.path, "http_proxy=127.0.0.1:80", "no_proxy=127.0.0.1,localhost"};
    if (c.netrc != nullptr) options.environment.push_back("NETRC=" + netrc);
    if (c.netrc != nullptr && std::string(c.netrc) != "-") {
        ASSERT_TRUE(writeFileBytes(netrc, c.netrc) && chmod(netrc.c_str(), c.netrcMode) == 0);
    }
    FakeServer second;
    if (!c.tlsOn8443.empty()) {
        options.tlsLeaf = second.tlsLeaf = kLeafLocalhost;
        options.serverPort = 443;
        ASSERT_EQ(0, startFakeServer(second, 8443, c.tlsOn8443));
    }
    Exchange exchange = runAgainstServer(c.scripts, programWith(c.arguments, scratch.path + "out"), options);
    ASSERT_TRUE(exchange.ready);
    if (!c.tlsOn8443.empty()) {
        for (const std::string& request : stopFakeServer(second)) exchange.requests.push_back(request);
    }
    EXPECT_EQ(c.exitStatus, exchange.outcome.exitStatus);
    std::string expected = c.standardError;
    if (expected.find("NETRC") != std::string::npos) expected.replace(expected.find("NETRC"), 5, netrc);
    EXPECT_EQ(expected, exchange.outcome.standardError);
    ASSERT_EQ(c.authorizations.size(), exchange.requests.size());
    for (size_t index = 0; index < exchange.requests.size(); ++index) {
        const std::string& request = exchange.requests[index];
        EXPECT_EQ(c.authorizations[index], authorizationOf(request)) << request;
        std::string rest = request;
        if (!c.authorizations[index].empty()) rest.erase(rest.find("Authorization: "));
        EXPECT_EQ(std::string::npos, rest.find("s3cret")) << request;
    }
}

const char kDroppedLine[] = "Credentials not sent to localhost: another host, port or scheme\n";
const char kRefusedLine[] = "Authentication refused by the server\n";

const LoginCase kLoginCases[] = {
    {"UrlLoginSent", {"-v1", "OUT", kLoginUrl}, {kOk}, 0, "", {kBasic}},
    {"UserWithoutPassword", {"-v1", "OUT", "http://build@127.0.0.1/f"}, {kOk}, 0, "", {"Basic YnVpbGQ6"}},
    {"KeptThroughSameHostRedirect", {"-v1", "OUT", kLoginUrl}, {redirectTo("/g"), kOk}, 0, "", {kBasic, kBasic}},
    {"DroppedAtRedirectToAnotherHost", {"-v1", "OUT", kLoginUrl}, {redirectTo("http://localhost/g"), kOk}, 0,
     kDroppedLine, {kBasic, ""}},
    {"DroppedAtHttpsToAnotherPort", {"-v1", "OUT", "https://build:s3cret@127.0.0.1/f"},
     {redirectTo("https://127.0.0.1:8443/g")}, 0,
     "Credentials not sent to 127.0.0.1: another host, port or scheme\n", {kBasic, ""}, nullptr, 0, {kOk}},
    {"ThroughProxyOnlyInItsOwnLine", {"-v1", "OUT", "http://build:s3cret@example.test/f"}, {kOk}, 0, "", {kBasic}},
    {"RefusedLoginEndsRun", {"-v1", "OUT", kLoginUrl}, {kBasicRefusal}, 3, kRefusedLine, {kBasic}},
    {"RefusedLoginWithFailOnError", {"-v1", "-f", "OUT", kLoginUrl}, {kBasicRefusal}, 3, kRefusedLine, {kBasic}},
    {"OtherSchemeAsked", {"-v1", "OUT", kLoginUrl},
     {answer("HTTP/1.0 401 Unauthorized", {"WWW-Authenticate: Negotiate, NTLM"}, "no")}, 3,
     "Authentication refused: the server asks for Negotiate, which webhaul does not send\n", {kBasic}},
    {"RefusedAfterLoginDropped", {"-v1", "OUT", kLoginUrl}, {redirectTo("http://localhost/g"), kBasicRefusal}, 3,
     std::string(kDroppedLine) + kRefusedLine, {kBasic, ""}},
    {"RefusalWithoutLoginIsAPage", {"-v1", "OUT", "127.0.0.1", "/f"}, {kBasicRefusal}, 0, "", {""}},
    {"RefusalWithoutLoginFailOnError", {"-v1", "-f", "OUT", "127.0.0.1", "/f"}, {kBasicRefusal}, 3,
     "Refused by the server: HTTP/1.0 401 Unauthorized\n", {""}},
    {"NetrcLoginFound", {"-v1", "OUT", "127.0.0.1", "/f"}, {kOk}, 0, "", {kBasic},
     "machine other login x password y\nmachine 127.0.0.1 login build password \"s3cret\"\n"},
    {"NetrcMissing", {"-v1", "OUT", "127.0.0.1", "/f"}, {kOk}, 0,
     ".netrc: NETRC: No such file or directory; not used\n", {""}, "-"},
#ifndef WEBHAUL_UNDER_WINE
    {"NetrcReadableByOthers", {"-v1", "OUT", "127.0.0.1", "/f"}, {kOk}, 0,
     ".netrc: NETRC can be read by other users, who may read its passwords (chmod 600 keeps them yours)\n", {kBasic},
     "default login build password s3cret", 0644},
#endif
};

INSTANTIATE_TEST_SUITE_P(Requests, Login, testing::ValuesIn(kLoginCases), nameOf<LoginCase>);

}  // namespace
