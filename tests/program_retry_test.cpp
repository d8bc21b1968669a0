// Broken transfers with the built program: what the retries ask for, what
// the file holds afterwards, the notes printed and the exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/loopback.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certificates.h"

namespace {

// The file the server serves in these tests.
std::string served() { return patternBytes(40000, 11); }

std::string part(size_t from, size_t count) { return served().substr(from, count); }

std::string headOf200(size_t length, bool announcesRanges) {
    std::vector<std::string> headers = {"Content-Length: " + std::to_string(length)};
    if (announcesRanges) headers.push_back("Accept-Ranges: bytes");
    return httpReply("HTTP/1.0 200 OK", headers, "");
}

std::string headOf206(size_t from, size_t last, size_t total) {
    return httpReply("HTTP/1.0 206 Partial Content",
                     {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                          std::to_string(total),
                      "Content-Length: " + std::to_string(last + 1 - from), "Accept-Ranges: bytes"},
                     "");
}

// Sends bytes, lets the program read them, then resets the connection.
ConnectionScript sendThenReset(const std::string& bytes) {
    if (bytes.empty()) return {resetConnection()};
    return {sendData(bytes), pauseFor(150), resetConnection()};
}

ConnectionScript sendThenClose(const std::string& bytes) { return {sendData(bytes), closeInOrder()}; }

std::string errorPage(const std::string& statusLine) {
    return httpReply("HTTP/1.0 " + statusLine, {"Content-Length: 4"}, "oops");
}

const char kGet[] = "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
const char kGetRange5[] = "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=5-\r\n\r\n";
const char kGetG[] = "GET /g HTTP/1.0\r\nHost: localhost\r\n\r\n";

// A redirect whose body must never reach the file.
std::string moved(const std::string& status, const std::string& location) {
    return httpReply("HTTP/1.0 " + status, {"Location: " + location, "Content-Length: 5"}, "moved");
}
const char kResetNote[] = "recv: Connection reset\n\n";
const char kRefused503[] = "Refused by the server: HTTP/1.0 503 Busy\n";
const ConnectionScript kBusy = sendThenClose(errorPage("503 Busy"));
// A zero byte in a header line, then a body that begins like a reply.
const std::string kNulHeaderThenReplyInBody =
    std::string("HTTP/1.0 200 OK\r\nX-Note: a") + '\0' + "b\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";

// A file large enough to be fetched in parts, in two versions.
const size_t kMiB = 1048576;
std::string big(int version = 0) { return patternBytes(4 * kMiB, 5 + static_cast<unsigned>(version)); }
std::string bigPart(size_t from, size_t count, int version = 0) { return big(version).substr(from, count); }

std::string bigHead(const std::string& status, size_t from, size_t last, int version, bool ranges = true) {
    std::vector<std::string> headers = {"Content-Length: " + std::to_string(last + 1 - from),
                                        "ETag: \"v" + std::to_string(version) + "\""};
    if (ranges) headers.push_back("Accept-Ranges: bytes");
    if (status == "206 Partial Content") {
        headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                          std::to_string(4 * kMiB));
    }
    return httpReply("HTTP/1.0 " + status, headers, "");
}

// The whole big file (in chunks, 10 ms apart, when chunk is given), or the
// bytes from..last of it as a partial reply.
ConnectionScript bigWhole(int version = 0, bool ranges = true, size_t chunk = 0) {
    return {sendData(bigHead("200 OK", 0, 4 * kMiB - 1, version, ranges) + big(version), chunk, 10), closeInOrder()};
}
ConnectionScript bigRange(size_t from, size_t last, int version = 0) {
    return sendThenClose(bigHead("206 Partial Content", from, last, version) + bigPart(from, last + 1 - from, version));
}

// The state file of a run in parts over the big file, version 0, that
// stored the given "stored F E" lines.
std::string bigState(const std::string& ranges) {
    return "webhaul parts 1\naddress http://127.0.0.1/f\nparts-address http://127.0.0.1/f\ntotal " +
           std::to_string(4 * kMiB) + "\nfirst 0\nlast -1\netag \"v0\"\n" + ranges + "end\n";
}
const std::string kFirstAndThirdMiB =
    "stored 0 " + std::to_string(kMiB) + "\nstored " + std::to_string(2 * kMiB) + " " + std::to_string(3 * kMiB) + "\n";
// What a file with that state holds: the two ranges, zeros between.
std::string bigWithGap() { return bigPart(0, kMiB) + std::string(kMiB, '\0') + bigPart(2 * kMiB, kMiB); }

std::string rangeGet(size_t from, size_t last) {
    return "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(from) + "-" + std::to_string(last) +
           "\r\n\r\n";
}

struct RetryCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<ConnectionScript> scripts;
    std::vector<std::string> requests;  // exactly as the server must receive them
    int exitStatus;
    std::string standardError;  // at -v1 unless the options say otherwise
    std::string stored;
    std::string existing = "";  // what the local file holds before the run; "": no file
    const char* wineCannot = nullptr;  // why the case cannot hold under Wine
    const char* tlsLeaf = nullptr;     // https with this test leaf, on port 443
    std::vector<std::string> environment = {};  // "http_proxy=..." makes the server the proxy
    std::string state = "";  // the state file beside the local file before the run; "": none
};

class BrokenTransfer : public testing::TestWithParam<RetryCase> {};

TEST_P(BrokenTransfer, RetriesAsExpected) {
    const RetryCase& retry = GetParam();
    if (retry.wineCannot != nullptr) SKIP_UNDER_WINE(retry.wineCannot);
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    std::vector<std::string> command = {WEBHAUL_BINARY, "-v1", "-w0"};
    command.insert(command.end(), retry.options.begin(), retry.options.end());
    ProgramOptions options;
    options.environment = retry.environment;
    if (retry.tlsLeaf != nullptr) {
        options.tlsLeaf = retry.tlsLeaf;
        options.serverPort = 443;
    }
    // A server that plays an https proxy answers CONNECT in plain HTTP.
    bool tunnel = !retry.environment.empty() && retry.environment[0].rfind("https_proxy=", 0) == 0;
    command.insert(command.end(),
                   {scratch.path + "out.bin", retry.tlsLeaf || tunnel ? "https://127.0.0.1" : "127.0.0.1", "/f"});
    if (!retry.existing.empty()) {
        ASSERT_TRUE(writeFileBytes(scratch.path + "out.bin", retry.existing));
    }
    if (!retry.state.empty()) {
        ASSERT_TRUE(writeFileBytes(scratch.path + "out.bin.webhaul", retry.state));
    }
    Exchange exchange = runAgainstServer(retry.scripts, command, options);
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(retry.exitStatus, exchange.outcome.exitStatus);
    EXPECT_EQ(retry.standardError, withWineResets(exchange.outcome.standardError, retry.standardError));
    EXPECT_EQ("", exchange.outcome.standardOutput);
    EXPECT_EQ(retry.requests, exchange.requests);
    std::string stored;
    ASSERT_TRUE(readFileBytes(scratch.path + "out.bin", stored));
    EXPECT_TRUE(retry.stored == stored) << "stored " << stored.size() << " bytes, expected " << retry.stored.size();
    // A whole file keeps no state file; one that is not whole keeps it.
    std::string state;
    bool whole = retry.exitStatus == 0 || retry.exitStatus == 10;
    EXPECT_TRUE(!whole || !readFileBytes(scratch.path + "out.bin.webhaul", state)) << state;
}

std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int index = 0; index < count; ++index) result += text;
    return result;
}

// The day before today, as the lines of certificates that expired then show it.
std::string yesterday() {
    std::time_t then = std::time(nullptr) - 24 * 3600;
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&then));
    return day;
}

// The line for the expired test leaf, which expired yesterday.
std::string expiredLine() { return "TLS: the certificate of 127.0.0.1 expired on " + yesterday() + "\n"; }

// The test leaf for localhost, served in the given ways.
const std::string kAskingServer = std::string(kLeafLocalhost) + kAskingClientCertificate;
const std::string kRequiringServer = std::string(kLeafLocalhost) + kRequiringClientCertificate;
const std::string kRequiringTls12Server = kRequiringServer + kAtMostTls12;
const char kNoClientCertificate[] = "TLS: 127.0.0.1 requires a client certificate\n";
const char kWineHidesRequest[] = "Wine's SChannel does not report that the server asked for a client certificate";

const char kNotTrusted[] = "TLS: the certificate of 127.0.0.1 is not trusted (self-signed or unknown authority)\n";

const RetryCase kRetryCases[] = {
    {"ResetMidBodyResumed",
     {},
     {sendThenReset(headOf200(40000, true) + part(0, 10000)),
      sendThenClose(headOf206(10000, 39999, 40000) + part(10000, 30000))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n"},
     10,
     kResetNote,
     served()},
    {"ResetMidBodyRestartedWithoutOldTail",
     {},
     {sendThenReset(headOf200(40000, false) + part(0, 10000)), sendThenClose(headOf200(5000, false) + part(0, 5000))},
     {kGet, kGet},
     10,
     kResetNote,
     part(0, 5000)},
    {"ShortBodyClosedInOrder",
     {},
     {sendThenClose(headOf200(40000, true) + part(0, 600)),
      sendThenClose(headOf206(600, 39999, 40000) + part(600, 39400))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=600-\r\n\r\n"},
     10,
     "recv: Disconnected\n\n",
     served()},
    {"ClosedBeforeAnyReply",
     {},
     {{closeInOrder()}, sendThenClose(headOf200(40000, true) + served())},
     {kGet, kGet},
     10,
     "recv: Disconnected\n\n",
     served()},
    {"ResetBeforeAnyReplyRestarts",
     {},
     {sendThenReset(""), sendThenClose(headOf200(40000, true) + served())},
     {kGet, kGet},
     10,
     kResetNote,
     served()},
    {"ResumeAnsweredWholeStartsOver",
     {},
     {sendThenReset(headOf200(40000, true) + part(0, 3000)), sendThenClose(headOf200(40000, true) + served())},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=3000-\r\n\r\n"},
     10,
     kResetNote,
     served()},
    {"CommandLineRangeKeptOnResume",
     {"-r100-4099"},
     {sendThenReset(headOf206(100, 4099, 40000) + part(100, 1500)),
      sendThenClose(headOf206(1600, 4099, 40000) + part(1600, 2500))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=100-4099\r\n\r\n",
      "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=1600-4099\r\n\r\n"},
     10,
     kResetNote,
     part(100, 4000)},
    {"ErrorPageNeverResumed",
     {},
     {sendThenReset(httpReply("HTTP/1.0 500 Oops", {"Accept-Ranges: bytes"}, "partial page")),
      sendThenClose(headOf200(40000, true) + served())},
     {kGet, kGet},
     10,
     kResetNote,
     served(),
     "",
     // The program waits in select, not recv, when the reset comes; Wine
     // then reports an orderly close, which completes a page without length.
     "Wine reads a reset that comes before recv as an orderly close"},
    // The file grows by none, more, none, none of 25600 bytes: the counter
    // goes 1, 1, 2, 3 and the fourth retry's failure ends the run. The
    // last retry got no reply, so the bytes before it stay.
    {"PoorRetriesGiveUp",
     {},
     {sendThenReset(headOf200(40000, false) + part(0, 1000)), sendThenReset(headOf200(40000, false) + part(0, 1000)),
      sendThenReset(headOf200(40000, false) + part(0, 30000)), sendThenReset(headOf200(40000, false) + part(0, 100)),
      sendThenReset("")},
     {kGet, kGet, kGet, kGet, kGet},
     14,
     repeated(kResetNote, 4),
     part(0, 100)},
    {"Resume503KeepsPrefix",
     {},
     {sendThenReset(headOf200(40000, true) + part(0, 10000)), sendThenClose(errorPage("503 Busy")),
      sendThenClose(errorPage("503 Busy")), sendThenClose(errorPage("503 Busy"))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n", kGet, kGet},
     14,
     std::string(kResetNote) + "Reply not stored: status 503 in place of the rest of the file\n\n" +
         "Reply not stored: status 503 in place of the file\n\n",
     part(0, 10000)},
    {"ResumeFromWrongOffsetRefused",
     {},
     {sendThenReset(headOf200(40000, true) + part(0, 10000)),
      sendThenClose(headOf206(9000, 39999, 40000) + part(9000, 31000)), sendThenClose(headOf200(40000, true) + served())},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n", kGet},
     10,
     std::string(kResetNote) + "Reply not stored: it starts at byte 9000, not at byte 10000\n\n",
     served()},
    {"AllBytesThenReset416SaysComplete",
     {},
     {sendThenReset(httpReply("HTTP/1.0 200 OK", {"Accept-Ranges: bytes"}, served())),
      sendThenClose(httpReply("HTTP/1.0 416 Range Not Satisfiable", {"Content-Range: bytes */40000"}, ""))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=40000-\r\n\r\n"},
     10,
     kResetNote,
     served(),
     "",
     // As for the error page above: under Wine the reset reads as the close
     // that ends a body without length.
     "Wine reads a reset that comes before recv as an orderly close"},
    {"SameBreakPointGivesUp",
     {},
     {sendThenReset(headOf200(40000, false) + part(0, 10000)), sendThenReset(headOf200(40000, false) + part(0, 10000)),
      sendThenReset(headOf200(40000, false) + part(0, 10000)), sendThenReset(headOf200(40000, false) + part(0, 10000))},
     {kGet, kGet, kGet, kGet},
     14,
     repeated(kResetNote, 3),
     part(0, 10000)},
    {"BytesPastLengthNotStored",
     {},
     {sendThenClose(headOf200(40000, false) + served() + "foreign bytes")},
     {kGet},
     0,
     "",
     served()},
    {"KeptOpenAfterLengthCompletes",
     {},
     {{sendData(httpReply("HTTP/1.1 200 OK", {"Content-Length: 40000"}, served())), stallUntilStopped()}},
     {kGet},
     0,
     "",
     served()},
    {"ChunkedBodyDecoded",
     {},
     {sendThenClose(httpReply("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"},
                              "2710\r\n" + part(0, 10000) + "\r\n7530\r\n" + part(10000, 30000) + "\r\n0\r\n\r\n"))},
     {kGet},
     0,
     "",
     served()},
    {"ContinueAfterBrokenRun",
     {"-c"},
     {sendThenClose(headOf206(15000, 39999, 40000) + part(15000, 25000))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=15000-\r\n\r\n"},
     0,
     "",
     served(),
     part(0, 15000)},
    {"ContinueInsideAskedRange",
     {"-c", "-r100-4099"},
     {sendThenClose(headOf206(1100, 4099, 40000) + part(1100, 3000))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=1100-4099\r\n\r\n"},
     0,
     "",
     part(100, 4000),
     part(100, 1000)},
    {"ContinueCompleteFileUntouched",
     {"-c", "-v3"},
     {sendThenClose(httpReply("HTTP/1.0 416 Range Not Satisfiable", {"Content-Range: bytes */40000"}, "no"))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=40000-\r\n\r\n"},
     0,
     "\nThe file is complete already: nothing to fetch\n",
     served(),
     served()},
    {"ContinueAnsweredWholeFileReplaces",
     {"-c"},
     {sendThenClose(headOf200(40000, true) + served())},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=15000-\r\n\r\n"},
     0,
     "",
     served(),
     patternBytes(15000, 99)},
    {"ContinueAnswered503KeepsFile",
     {"-c"},
     {sendThenClose(errorPage("503 Busy"))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=15000-\r\n\r\n"},
     12,
     "Reply not stored: status 503 in place of the rest of the file\n\n" +
         repeated("connect(127.0.0.1:80): Connection refused\n", 2),
     part(0, 15000),
     part(0, 15000)},
    {"ContinueFileLongerThanRangeRefused",
     {"-c", "-r0-99"},
     {sendThenClose(headOf206(0, 99, 40000) + part(0, 100))},
     {},
     1,
     "The local file holds more than the asked range: nothing to continue\n",
     part(0, 300),
     part(0, 300)},
    // A 416 to a resumed request is judged by the resume rules, not by -f.
    {"ContinueCompleteFileWithFailOption",
     {"-c", "-f"},
     {sendThenClose(httpReply("HTTP/1.0 416 Range Not Satisfiable", {"Content-Range: bytes */40000"}, ""))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=40000-\r\n\r\n"},
     0,
     "",
     served(),
     served()},
    {"FailOnNotFound",
     {"-f"},
     {sendThenClose(errorPage("404 Not Found"))},
     {kGet},
     3,
     "Refused by the server: HTTP/1.0 404 Not Found\n",
     ""},
    {"FailOnNotFoundBehindContinue",
     {"-f"},
     {sendThenClose("HTTP/1.1 100 Continue\r\n\r\n" + errorPage("404 Not Found"))},
     {kGet},
     3,
     "Refused by the server: HTTP/1.0 404 Not Found\n",
     ""},
    {"FailOnNotFoundKeepsContinuedFile",
     {"-f", "-c"},
     {sendThenClose(errorPage("404 Not Found"))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=15000-\r\n\r\n"},
     3,
     "Refused by the server: HTTP/1.0 404 Not Found\n",
     part(0, 15000),
     part(0, 15000)},
    // A passing failure is asked again as it was: the kept file is continued.
    {"ContinueFailOnBusyAsksAgain",
     {"-c", "-f"},
     {sendThenClose(errorPage("503 Busy")), sendThenClose(headOf206(15000, 39999, 40000) + part(15000, 25000))},
     {"GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=15000-\r\n\r\n",
      "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=15000-\r\n\r\n"},
     10,
     std::string(kRefused503) + "\n",
     served(),
     part(0, 15000)},
    // A server that stays busy refused the request: giving up on it ends with 3 and its line.
    {"FailOnBusyGivesUpRefused", {"-f"}, std::vector<ConnectionScript>(4, kBusy), std::vector<std::string>(4, kGet),
     3, repeated(std::string(kRefused503) + "\n", 3) + kRefused503, ""},
    {"FailOnBusyThenRetried",
     {"-f"},
     {sendThenClose(errorPage("503 Busy")), sendThenClose(headOf200(40000, true) + served())},
     {kGet, kGet},
     10,
     std::string(kRefused503) + "\n",
     served()},
    // A server that goes silent: after the idle limit (1 s here) the attempt
    // fails, and the retry goes on as after any broken attempt.
    {"StallBeforeReplyTimesOut",
     {"-t1"},
     {{pauseFor(1300)}, sendThenClose(headOf200(40000, true) + served())},
     {kGet, kGet},
     10,
     "recv: Timed out\n\n",
     served()},
    {"StallMidBodyResumed",
     {"-t1"},
     {{sendData(headOf200(40000, true) + part(0, 10000)), pauseFor(1300)},
      sendThenClose(headOf206(10000, 39999, 40000) + part(10000, 30000))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n"},
     10,
     "recv: Timed out\n\n",
     served()},
    // Over TLS: the same rules for stored bytes; a refused certificate ends
    // the run after one connection, with nothing stored.
    {"TlsResetMidBodyResumed",
     {},
     {sendThenReset(headOf200(40000, true) + part(0, 10000)),
      sendThenClose(headOf206(10000, 39999, 40000) + part(10000, 30000))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n"},
     10, kResetNote, served(), "", nullptr, kLeafLocalhost},
    {"TlsCloseWithoutNotifyBeforeEndResumed",
     {},
     {{sendData(headOf200(40000, true) + part(0, 10000)), pauseFor(150), closeWithoutTlsNotify()},
      sendThenClose(headOf206(10000, 39999, 40000) + part(10000, 30000))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n"},
     10, "recv: Disconnected\n\n", served(), "", nullptr, kLeafLocalhost},
    // Without a length only close_notify ends a body; here the 416 then
    // shows that the stored bytes were the whole file.
    {"TlsBodyWithoutLengthNeedsNotify",
     {},
     {{sendData(httpReply("HTTP/1.0 200 OK", {"Accept-Ranges: bytes"}, served())), pauseFor(150),
       closeWithoutTlsNotify()},
      sendThenClose(httpReply("HTTP/1.0 416 Range Not Satisfiable", {"Content-Range: bytes */40000"}, ""))},
     {kGet, "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=40000-\r\n\r\n"},
     10, "recv: Disconnected\n\n", served(), "", nullptr, kLeafLocalhost},
    {"TlsUntrustedRefused", {}, {sendThenClose(headOf200(40000, true) + served())}, {""},
     5, kNotTrusted, "", "", nullptr, kLeafUntrusted},
    {"TlsOtherNameRefused", {}, {sendThenClose(headOf200(40000, true) + served())}, {""},
     5, "TLS: the certificate of 127.0.0.1 is for other.test, not 127.0.0.1\n", "", "", nullptr, kLeafOtherName},
    {"TlsExpiredRefused", {}, {sendThenClose(headOf200(40000, true) + served())}, {""},
     5, expiredLine(), "", "", nullptr, kLeafExpired},
    {"TlsUntrustedAcceptedWithK", {"-k"}, {sendThenClose(headOf200(40000, true) + served())}, {kGet},
     0, "", served(), "", nullptr, kLeafUntrusted},
    // A refused chain names the certificate that failed; a name check, the certificate's names.
    {"TlsExpiredIntermediateNamed", {}, {sendThenClose(headOf200(40000, true) + served())}, {""}, 5,
     "TLS: the intermediate certificate \"CN=webhaul intermediate\" of 127.0.0.1 expired on " + yesterday() + "\n",
     "", "", nullptr, kLeafBehindExpired},
    {"TlsNameCheckShowsFiveNames", {}, {sendThenClose(headOf200(40000, true) + served())}, {""}, 5,
     "TLS: the certificate of 127.0.0.1 is for a\\x1b[2J.test, b.test, c.test, d.test, e.test and 2 more, not "
     "127.0.0.1\n", "", "", nullptr, kLeafManyNames},
    {"TlsCommonNameShownAsSuch", {}, {sendThenClose(headOf200(40000, true) + served())}, {""}, 5,
     "TLS: the certificate of 127.0.0.1 is for CN=127.0.0.1, not 127.0.0.1\n", "", "", nullptr, kLeafCommonNameOnly},
    {"TlsChainTooLarge", {}, {sendThenClose(headOf200(40000, true) + served())}, {""}, 5,
     "TLS: the certificate chain of 127.0.0.1 is too large\n", "", "",
     "SChannel does not tell a chain too large apart from a refused handshake", kLeafHuge},
    // No client certificate: refused in the handshake (TLS 1.2) or at the first read (TLS 1.3).
    {"TlsClientCertificateRequired", {}, {{closeInOrder()}}, {""}, 5, kNoClientCertificate, "", "", kWineHidesRequest,
     kRequiringServer.c_str()},
    {"Tls12ClientCertificateRequired", {}, {{closeInOrder()}}, {""}, 5, kNoClientCertificate, "", "", kWineHidesRequest,
     kRequiringTls12Server.c_str()},
    {"TlsClientCertificateAskedForOnly", {}, {sendThenClose(headOf200(40000, true) + served())}, {kGet}, 0, "",
     served(), "", nullptr, kAskingServer.c_str()},
    // Redirects: followed inside the attempt with the same method and range,
    // their bodies never stored; a retry asks where they led.
    {"RedirectFollowed", {"-v3", "-h", "-r5--1"}, {sendThenClose(moved("302 Found", "g?x=1#top")),
      sendThenClose(headOf206(5, 39999, 40000))},
     {"HEAD" + std::string(kGetRange5).substr(3), "HEAD /g?x=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=5-\r\n\r\n"},
     0, "Redirected to http://127.0.0.1/g?x=1\n\n", ""},
    {"RetryAsksWhereRedirectsLed", {},
     {sendThenClose(moved("301 Moved Permanently", "http://localhost/g")),
      sendThenReset(headOf200(40000, true) + part(0, 10000)),
      sendThenClose(headOf206(10000, 39999, 40000) + part(10000, 30000))},
     {kGet, kGetG, "GET /g HTTP/1.0\r\nHost: localhost\r\nRange: bytes=10000-\r\n\r\n"},
     10, kResetNote, served()},
    // An expired link: the chain is followed afresh from the first address.
    {"ClientErrorAfterRedirectStartsOver", {},
     {sendThenClose(moved("307 Temporary Redirect", "http://localhost/g")),
      sendThenReset(headOf200(40000, true) + part(0, 10000)),
      sendThenClose(errorPage("403 Forbidden")),
      sendThenClose(moved("307 Temporary Redirect", "http://localhost/h")),
      sendThenClose(headOf206(10000, 39999, 40000) + part(10000, 30000))},
     {kGet, kGetG, "GET /g HTTP/1.0\r\nHost: localhost\r\nRange: bytes=10000-\r\n\r\n",
      "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=10000-\r\n\r\n",
      "GET /h HTTP/1.0\r\nHost: localhost\r\nRange: bytes=10000-\r\n\r\n"},
     10, std::string(kResetNote) + "HTTP/1.0 403 Forbidden\n\n", served()},
    {"RedirectLoopEndsWith6", {}, std::vector<ConnectionScript>(21, sendThenClose(moved("301 Moved", "/f"))),
     std::vector<std::string>(21, kGet), 6, "Redirect not followed: more than 20 redirects\n", ""},
    {"RedirectToOtherSchemeEndsWith6", {}, {sendThenClose(moved("302 Found", "ftp://127.0.0.1/f"))}, {kGet},
     6, "Redirect not followed: the Location names a scheme other than http and https\n", ""},
    {"RedirectWithControlCharacterEndsWith6", {}, {sendThenClose(moved("302 Found", "/a\tX-Evil: 1"))}, {kGet},
     6, "Redirect not followed: the Location holds a control character\n", ""},
    {"RedirectBadPortEndsWith6", {}, {sendThenClose(moved("302 Found", "http://127.0.0.1:0/f"))}, {kGet},
     6, "Redirect not followed: the Location cannot be parsed\n", ""},
#ifdef WEBHAUL_UNDER_WINE
    {"RedirectToIpv6EndsWith6", {}, {sendThenClose(moved("302 Found", "http://[::1]/f"))}, {kGet},
     6, "Redirect not followed: IPv6 is not available on this platform\n", ""},
#endif
    {"NotFollowedStatusesAreReplies", {}, {sendThenClose(moved("300 Multiple Choices", "/g"))}, {kGet},
     0, "", "moved"},
    {"TlsDowngradeEndsWith6", {}, {sendThenClose(moved("301 Moved", "http://127.0.0.1/f"))}, {kGet},
     6, "Redirect not followed: it leads from https to plain http\n", "", "", nullptr, kLeafLocalhost},
    // The server as a proxy: the address whole in the request line, the
    // credentials in their own line; a 407 ends the run with status 3.
    {"ProxyGetsWholeAddress", {}, {sendThenClose(headOf200(40000, true) + served())},
     {"GET http://127.0.0.1/f HTTP/1.0\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic dTpwIHc=\r\n\r\n"}, 0, "",
     served(), "", nullptr, nullptr, {"http_proxy=http://u:p%20w@127.0.0.1:80/"}},
    {"ProxyWantsCredentials", {}, {sendThenClose(errorPage("407 Proxy Authentication Required"))},
     {"GET http://127.0.0.1/f HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"}, 3,
     "HTTP/1.0 407 Proxy Authentication Required\n", "", "", nullptr, nullptr, {"http_proxy=127.0.0.1:80"}},
    {"TunnelWantsCredentials", {}, {sendThenClose("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")},
     {"CONNECT 127.0.0.1:443 HTTP/1.0\r\nHost: 127.0.0.1:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n"}, 3,
     "HTTP/1.0 407 Proxy Authentication Required\n", "", "", nullptr, nullptr, {"https_proxy=u:p@127.0.0.1:80"}},
    {"TunnelRefusedIsFailedConnect", {}, std::vector<ConnectionScript>(4, sendThenClose(errorPage("403 Forbidden"))),
     std::vector<std::string>(4, "CONNECT 127.0.0.1:443 HTTP/1.0\r\nHost: 127.0.0.1:443\r\n\r\n"), 12,
     repeated("CONNECT: HTTP/1.0 403 Forbidden\n", 3), "", "", nullptr, nullptr, {"https_proxy=127.0.0.1:80"}},
    {"ProxyExceptionGoesDirect", {}, {sendThenClose(headOf200(40000, true) + served())}, {kGet}, 0, "", served(), "",
     nullptr, nullptr, {"http_proxy=127.0.0.1:1", "no_proxy=localhost,127.0.0.1"}},
    {"ConnectAnswered401EndsAt3", {}, {sendThenClose("HTTP/1.0 401 Unauthorized\r\n\r\n")},
     {"CONNECT 127.0.0.1:443 HTTP/1.0\r\nHost: 127.0.0.1:443\r\n\r\n"}, 3, "HTTP/1.0 401 Unauthorized\n", "", "",
     nullptr, nullptr, {"https_proxy=127.0.0.1:80"}},
    {"ConnectAnswerWithEscapeIsMalformed", {},
     std::vector<ConnectionScript>(4, sendThenClose("HTTP/1.0 407 \x1b[2JNo\r\n\r\n")),
     std::vector<std::string>(4, "CONNECT 127.0.0.1:443 HTTP/1.0\r\nHost: 127.0.0.1:443\r\n\r\n"), 12,
     repeated("CONNECT: recv: Malformed reply: control byte \\x1b in the status line \"HTTP/1.0 407 \\x1b[2JNo\"\n\n", 3),
     "", "", nullptr, nullptr, {"https_proxy=127.0.0.1:80"}},
    {"ProxyExceptionBlockGoesDirect", {}, {sendThenClose(headOf200(40000, true) + served())}, {kGet}, 0,
     "Ignored in no_proxy: \"300.1/99\" is not an address block\n", served(), "", nullptr, nullptr,
     {"http_proxy=127.0.0.1:1", "no_proxy=10.0.0.0/8, 127.0.0.0/8,300.1/99"}},
    // A control byte in a status or header line makes the reply malformed: nothing of it is stored.
    {"NulInHeaderLineRetried", {},
     {sendThenClose(kNulHeaderThenReplyInBody + served()), sendThenClose(headOf200(40000, true) + served())}, {kGet, kGet}, 10, "recv: Malformed reply: control byte \\x00 in a header line \"X-Note: a\\x00b\"\n\n", served()},
    {"TlsNulInHeaderLineRetried", {},
     {sendThenClose(kNulHeaderThenReplyInBody + served()), sendThenClose(headOf200(40000, true) + served())}, {kGet, kGet}, 10, "recv: Malformed reply: control byte \\x00 in a header line \"X-Note: a\\x00b\"\n\n", served(), "",
     nullptr, kLeafLocalhost},
    {"EscapeInStatusLineNeverStored", {},
     std::vector<ConnectionScript>(4, sendThenClose("HTTP/1.0 200 \x1b[2JOK\r\nContent-Length: 3\r\n\r\nabc")),
     std::vector<std::string>(4, kGet), 14,
     repeated("recv: Malformed reply: control byte \\x1b in the status line \"HTTP/1.0 200 \\x1b[2JOK\"\n\n", 3), ""},
    // A failed lookup inside a chain is a failed connect; the next attempt starts from the given address.
    {"FailedLookupInChainStartsOverFromGivenAddress", {},
     {sendThenClose(moved("302 Found", "http://no-such-host.invalid/g")), sendThenClose(headOf200(40000, true) + served())},
     {kGet, kGet}, 10, "GetHostByName: Try again\n", served()},
    // An empty port is the default; a Location's bytes of 0x80 and above go percent-encoded.
    {"LocationFormsPeersAccept", {}, {sendThenClose(moved("302 Found", "http://127.0.0.1:/caf\xc3\xa9 x")),
      sendThenClose(headOf200(40000, true) + served())},
     {kGet, "GET /caf%C3%A9%20x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"}, 0, "", served()},
    {"LocationTooLongOnceEncodedEndsWith6", {}, {sendThenClose(moved("302 Found", "/" + std::string(30000, '\xe9')))},
     {kGet}, 6, "Redirect not followed: the address it leads to is too long\n", ""},
    {"EscapeInLocationShownEscaped", {}, {sendThenClose(moved("302 Found", "/a\x1b[2J")),
      sendThenClose(headOf200(40000, true) + served())}, {kGet, kGet}, 10,
     "recv: Malformed reply: control byte \\x1b in a header line \"Location: /a\\x1b[2J\"\n\n", served()},
    // The limit is per wait: a trickle longer than it in all still completes.
    {"TrickleOutlastsIdleLimit",
     {"-t1"},
     {{sendData(headOf200(6, false)), sendData(part(0, 6), 1, 300), closeInOrder()}},
     {kGet},
     0,
     "",
     part(0, 6)},
    // -s4 from a server that answers one connection at a time: the parts
    // ask, and the first reply's connection reads on through each part of
    // which nothing came yet. A part that breaks is resumed on its own; a
    // TLS part is cancelled inside its handshake, which the server takes
    // up only once the first reply was read whole.
    {"PartsFourByteExact", {"-s4"},
     {bigWhole(0, true, 256 * 1024), bigRange(kMiB, 2 * kMiB - 1), bigRange(2 * kMiB, 3 * kMiB - 1),
      bigRange(3 * kMiB, 4 * kMiB - 1)},
     {kGet, rangeGet(kMiB, 2 * kMiB - 1), rangeGet(2 * kMiB, 3 * kMiB - 1), rangeGet(3 * kMiB, 4 * kMiB - 1)}, 0, "",
     big()},
    {"PartResetResumedOnItsOwn", {"-s4"},
     {sendThenReset(bigHead("200 OK", 0, 4 * kMiB - 1, 0) + bigPart(0, 500000)),
      sendThenReset(bigHead("206 Partial Content", kMiB, 2 * kMiB - 1, 0) + bigPart(kMiB, 300000)),
      bigRange(2 * kMiB, 3 * kMiB - 1), bigRange(3 * kMiB, 4 * kMiB - 1), bigRange(500000, kMiB - 1),
      bigRange(kMiB + 300000, 2 * kMiB - 1)},
     {kGet, rangeGet(kMiB, 2 * kMiB - 1), rangeGet(2 * kMiB, 3 * kMiB - 1), rangeGet(3 * kMiB, 4 * kMiB - 1),
      rangeGet(500000, kMiB - 1), rangeGet(kMiB + 300000, 2 * kMiB - 1)},
     10, repeated(kResetNote, 2), big()},
    {"PartsOverTlsFromOneConnectionAtATime", {"-s4"},
     {{sendData(bigHead("200 OK", 0, 4 * kMiB - 1, 0) + big()), pauseFor(500), closeInOrder()},
      bigRange(kMiB, 2 * kMiB - 1), bigRange(2 * kMiB, 3 * kMiB - 1), bigRange(3 * kMiB, 4 * kMiB - 1)},
     {kGet, "", "", ""}, 0, "", big(), "", nullptr, kLeafLocalhost},
    {"PartsWithoutRangesStayOnOne", {"-s4"}, {bigWhole(0, false)}, {kGet}, 0, "", big()},
    {"PartOfChangedFileNeverSpliced", {"-s4"},
     {sendThenReset(bigHead("200 OK", 0, 4 * kMiB - 1, 0) + bigPart(0, 500000)),
      {pauseFor(150), sendData(bigHead("206 Partial Content", kMiB, 2 * kMiB - 1, 1) + bigPart(kMiB, kMiB, 1))},
      bigRange(2 * kMiB, 3 * kMiB - 1), bigRange(3 * kMiB, 4 * kMiB - 1), bigRange(500000, kMiB - 1),
      bigWhole(1, false)},
     {kGet, rangeGet(kMiB, 2 * kMiB - 1), rangeGet(2 * kMiB, 3 * kMiB - 1), rangeGet(3 * kMiB, 4 * kMiB - 1),
      rangeGet(500000, kMiB - 1), kGet},
     10, std::string(kResetNote) + "Reply not stored: the file changed on the server\n\n", big(1)},
    // The same in parts: the first connection reads on into the second
    // part, then breaks there, and its retry, the one connection left,
    // meets a busy server.
    {"PartFailOnBusyGivesUpRefused", {"-s2", "-f"},
     {{sendData(bigHead("200 OK", 0, 4 * kMiB - 1, 0) + bigPart(0, 2 * kMiB), 256 * 1024, 10), pauseFor(150),
       resetConnection()},
      kBusy, kBusy, kBusy, kBusy},
     {kGet, rangeGet(2 * kMiB, 4 * kMiB - 1), rangeGet(2 * kMiB, 4 * kMiB - 1), rangeGet(2 * kMiB, 4 * kMiB - 1),
      rangeGet(2 * kMiB, 4 * kMiB - 1)},
     3, std::string(kResetNote) + repeated(std::string(kRefused503) + "\n", 2) + kRefused503, bigPart(0, 2 * kMiB)},
    {"PartsInsideAskedRange", {"-s4", "-r1000000-3999999"},
     {bigRange(1000000, 3999999), bigRange(2500000, 3999999)},
     {rangeGet(1000000, 3999999), rangeGet(2500000, 3999999)}, 0, "", bigPart(1000000, 3000000)},
    // An existing file keeps every byte until a reply's body replaces it.
    {"ExistingFileKeptWhenRefused", {}, {}, {}, 12, repeated("connect(127.0.0.1:80): Connection refused\n", 3),
     "precious\n", "precious\n"},
    {"ExistingFileKeptWhenTimedOut", {"-t1"}, {{pauseFor(1300)}}, {kGet}, 12,
     "recv: Timed out\n\n" + repeated("connect(127.0.0.1:80): Connection refused\n", 2), "precious\n", "precious\n"},
    {"ExistingFileKeptWhenResetBeforeBody", {}, std::vector<ConnectionScript>(4, sendThenReset(headOf200(40000, true))),
     std::vector<std::string>(4, kGet), 14, repeated(kResetNote, 3), "precious\n", "precious\n"},
    {"ExistingFileKeptWhenFailRefuses", {"-f"}, {sendThenClose(errorPage("404 Not Found"))}, {kGet}, 3,
     "Refused by the server: HTTP/1.0 404 Not Found\n", "precious\n", "precious\n"},
    {"ExistingFileKeptWhenCertificateRefused", {}, {sendThenClose(headOf200(40000, true) + served())}, {""}, 5,
     kNotTrusted, "precious\n", "precious\n", nullptr, kLeafUntrusted},
    {"ExistingFileReplacedWhole", {}, {sendThenClose(headOf200(40000, true) + served())}, {kGet}, 0, "", served(),
     patternBytes(50000, 7)},
    {"ExistingFileEmptiedByHeadReply", {"-h"}, {sendThenClose(headOf200(40000, true))},
     {"HEAD /f HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"}, 0, "", "", "precious\n"},
    // -c from a state file of parts: a changed file is fetched whole and
    // split again, none of the old ranges counted as stored.
    {"ContinuedPartsOfChangedFileFetchedWhole", {"-c", "-s4"},
     {bigRange(kMiB, 2 * kMiB - 1, 1), bigWhole(1, true, 256 * 1024), bigRange(kMiB, 2 * kMiB - 1, 1),
      bigRange(2 * kMiB, 3 * kMiB - 1, 1),
      bigRange(3 * kMiB, 4 * kMiB - 1, 1)},
     {rangeGet(kMiB, 2 * kMiB - 1), kGet, rangeGet(kMiB, 2 * kMiB - 1), rangeGet(2 * kMiB, 3 * kMiB - 1),
      rangeGet(3 * kMiB, 4 * kMiB - 1)},
     10, "Reply not stored: the file changed on the server\n\n", big(1), bigWithGap(), nullptr, nullptr, {},
     bigState(kFirstAndThirdMiB)},
    // -c from a state file whose first range starts the file: whatever the
    // first reply, the bytes past the stored start land at their offsets.
    {"ContinuedPartsAfter503", {"-c"}, {sendThenClose(errorPage("503 Busy")), bigWhole()},
     {rangeGet(kMiB, 2 * kMiB - 1), kGet}, 10,
     "Reply not stored: status 503 in place of the rest of the file\n\n", big(), bigWithGap(), nullptr, nullptr, {},
     bigState(kFirstAndThirdMiB)},
    {"ContinuedPartsAnsweredWhole", {"-c"}, {bigWhole()}, {rangeGet(kMiB, 2 * kMiB - 1)}, 0, "", big(), bigWithGap(),
     nullptr, nullptr, {}, bigState(kFirstAndThirdMiB)},
    {"ContinuedPartsWithoutTotal", {"-c"},
     {sendThenClose(httpReply("HTTP/1.0 206 Partial Content",
                              {"Content-Range: bytes " + std::to_string(kMiB) + "-" + std::to_string(2 * kMiB - 1) + "/*",
                               "ETag: \"v0\""},
                              bigPart(kMiB, kMiB))),
      bigRange(3 * kMiB, 4 * kMiB - 1)},
     {rangeGet(kMiB, 2 * kMiB - 1), "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=3145728-\r\n\r\n"}, 10,
     "recv: the partial reply ended at byte 2097152, before the end\n\n", big(), bigWithGap(), nullptr, nullptr, {},
     bigState(kFirstAndThirdMiB)},
};

INSTANTIATE_TEST_SUITE_P(Retry, BrokenTransfer, testing::ValuesIn(kRetryCases),
                         nameOf<RetryCase>);

// A device cannot be cut to length 0; a restart into it must still go on.
TEST(RestartIntoDevice, CompletesWithStatus10) {
    Exchange exchange = runAgainstServer(
        {sendThenReset(headOf200(40000, false) + part(0, 10000)), sendThenClose(headOf200(40000, false) + served())},
        {WEBHAUL_BINARY, "-v1", "-w0", "/dev/null", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(10, exchange.outcome.exitStatus);
    EXPECT_EQ(kResetNote, withWineResets(exchange.outcome.standardError, kResetNote));
    EXPECT_EQ((std::vector<std::string>{kGet, kGet}), exchange.requests);
}

// A pipe keeps what it was given: a restart of the same file must not give
// the reader the first part twice.
TEST(RestartIntoPipe, ReaderGetsEveryByteOnce) {
    SKIP_UNDER_WINE("the Windows build has no /dev/stdout to write to");
    Exchange exchange = runAgainstServer(
        {sendThenReset(headOf200(40000, false) + part(0, 10000)), sendThenClose(headOf200(40000, false) + served())},
        {WEBHAUL_BINARY, "-v1", "-w0", "/dev/stdout", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(10, exchange.outcome.exitStatus);
    EXPECT_EQ(kResetNote, exchange.outcome.standardError);
    EXPECT_TRUE(exchange.outcome.standardOutput == served()) << exchange.outcome.standardOutput.size() << " bytes";
}

const char kRefusedNote[] = "connect(127.0.0.1:80): Connection refused\n";
const char kConnecting[] = "Connecting to server, address=127.0.0.1, port=80...\n";

// Nothing listens: four attempts, three notes (the last failure shows only
// in the status), no summary, and the file opened before them stays empty.
TEST(RefusedConnection, GivesUpWithStatus12) {
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    Exchange exchange = runAgainstServer({}, {WEBHAUL_BINARY, "-w0", scratch.path + "out.bin", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(12, exchange.outcome.exitStatus);
    EXPECT_EQ(repeated(kRefusedNote, 3), exchange.outcome.standardError);
    EXPECT_EQ("", exchange.outcome.standardOutput);
    std::string stored = "not read";
    ASSERT_TRUE(readFileBytes(scratch.path + "out.bin", stored));
    EXPECT_EQ("", stored);
}

// The pauses before poor retries double: attempts at about 0, 1, 3 and 7 s.
TEST(RefusedConnection, PausesDoubleBeforePoorRetries) {
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    Exchange exchange = runAgainstServer({}, {WEBHAUL_BINARY, "-v9", "-w1", scratch.path + "out.bin", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(12, exchange.outcome.exitStatus);
    // Each attempt's line, then its note; the clean-up line last.
    const std::vector<int>& lineEnds = exchange.outcome.lineEndMillis;
    std::string seen = exchange.outcome.standardError + "lines ended at (ms):";
    for (int millis : lineEnds) seen += " " + std::to_string(millis);
    ASSERT_EQ(8u, lineEnds.size()) << seen;
    // Loose above: a loaded machine may start an attempt late.
    const int pauses[] = {1000, 2000, 4000};
    for (int retry = 0; retry < 3; ++retry) {
        int gap = lineEnds[2 * retry + 2] - lineEnds[2 * retry];
        EXPECT_LE(pauses[retry] - 150, gap) << "before retry " << retry + 1 << "\n" << seen;
        EXPECT_GE(pauses[retry] + 1500, gap) << "before retry " << retry + 1 << "\n" << seen;
    }
}

// An address that never answers a connect: the attempt fails after the
// idle limit (the retry that follows meets the same; Ctrl+C ends it).
TEST(SilentAddress, ConnectTimesOut) {
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    std::vector<int> fillers;
    int listener = listenWithoutAnswer(80, fillers);
    ASSERT_LE(0, listener);
    ProgramOptions options;
    options.interruptWhenSeen = "Timed out";
    ProgramOutcome outcome =
        runProgram(programWith({"-v1", "-t1", "-w0", "OUT", "127.0.0.1", "/f"}, scratch.path + "out.bin"), options);
    for (int filler : fillers) close(filler);
    close(listener);
    EXPECT_EQ(99, outcome.exitStatus);
    EXPECT_EQ("connect(127.0.0.1:80): Timed out\nINTERRUPT\n", outcome.standardError);
    ASSERT_LE(1u, outcome.lineEndMillis.size());
    EXPECT_LE(900, outcome.lineEndMillis[0]);
}

TEST(RefusedConnection, TraceShowsFourAttempts) {
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    Exchange exchange = runAgainstServer({}, {WEBHAUL_BINARY, "-v9", "-w0", scratch.path + "out.bin", "127.0.0.1", "/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(12, exchange.outcome.exitStatus);
    std::string attempt = std::string(kConnecting) + kRefusedNote;
    EXPECT_EQ(repeated(attempt, 3) + kConnecting + "Cleaning up...\n", exchange.outcome.standardError);
}

// The trace and the notes name the port the server argument gave.
TEST(RefusedConnection, NotesShowTheGivenPort) {
    ScratchDirectory scratch;
    ASSERT_NE("", scratch.path);
    Exchange exchange =
        runAgainstServer({}, {WEBHAUL_BINARY, "-v9", scratch.path + "out.bin", "http://127.0.0.1:8080/f"});
    ASSERT_TRUE(exchange.ready);
    EXPECT_EQ(12, exchange.outcome.exitStatus);
    std::string connecting = "Connecting to server, address=127.0.0.1, port=8080...\n";
    std::string attempt = connecting + "connect(127.0.0.1:8080): Connection refused\n";
    EXPECT_EQ(repeated(attempt, 3) + connecting + "Cleaning up...\n", exchange.outcome.standardError);
}

}  // namespace
