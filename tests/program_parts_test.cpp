// A file fetched over several connections with the built program, from a
// server that answers each connection by its Range line, side by side:
// broken off and continued with -c, and broken at random.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certificates.h"

namespace {

typedef RequestedRange ByteRange;

ByteRange rangeOf(const std::string& request) { return requestedRange(request); }

// The reply an honest server gives: 206 for a range, else 200, both
// announcing ranges and the version's tag.
std::string honestReply(const std::string& file, int version, const ByteRange& range) {
    long long size = static_cast<long long>(file.size());
    std::vector<std::string> headers = {"Accept-Ranges: bytes", "ETag: \"v" + std::to_string(version) + "\""};
    if (range.first < 0) {
        headers.push_back("Content-Length: " + std::to_string(size));
        return httpReply("HTTP/1.0 200 OK", headers, file);
    }
    if (range.first >= size) {
        headers.push_back("Content-Range: bytes */" + std::to_string(size));
        return httpReply("HTTP/1.0 416 Range Not Satisfiable", headers, "");
    }
    long long last = range.last < 0 || range.last >= size ? size - 1 : range.last;
    headers.push_back("Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(last) + "/" +
                      std::to_string(size));
    headers.push_back("Content-Length: " + std::to_string(last + 1 - range.first));
    return httpReply("HTTP/1.0 206 Partial Content", headers,
                     file.substr(static_cast<size_t>(range.first), static_cast<size_t>(last + 1 - range.first)));
}

// Reads the stored ranges a state file names.
std::vector<ByteRange> storedRanges(const std::string& state) {
    std::vector<ByteRange> ranges;
    for (size_t at = state.find("\nstored "); at != std::string::npos; at = state.find("\nstored ", at + 1)) {
        ByteRange range;
        char* end = nullptr;
        range.first = std::strtoll(state.c_str() + at + 8, &end, 10);
        range.last = std::strtoll(end, nullptr, 10) - 1;
        ranges.push_back(range);
    }
    return ranges;
}

// Returns the ranges the output holds by its state file: those it names,
// or for a file fetched on one connection, its start up to its size.
std::vector<ByteRange> heldRanges(const std::string& output) {
    std::string state;
    std::string bytes;
    if (!readFileBytes(output + ".webhaul", state)) return {};
    if (state.find("\nprefix\n") == std::string::npos) return storedRanges(state);
    if (!readFileBytes(output, bytes) || bytes.empty()) return {};
    return {ByteRange{0, static_cast<long long>(bytes.size()) - 1}};
}

// Waits until the state file names at least bytes as stored.
void waitUntilStateHolds(const std::string& output, long long bytes) {
    for (int round = 0; round < 500; ++round) {
        long long held = 0;
        for (const ByteRange& range : heldRanges(output)) held += range.last + 1 - range.first;
        if (held >= bytes) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct BreakCase {
    const char* name;
    int signalNumber;
    const char* firstOptions;     // how the broken run fetched the file
    const char* continueOptions;
    int laterVersion;             // 1: the server has another file of the same length for -c
};

class BrokenParts : public testing::TestWithParam<BreakCase> {};

// A run broken off by a signal leaves its state file; the run that
// continues it asks for no byte the state file names as stored, trusts no
// byte the file holds past a gap without it, and fetches a file that
// changed meanwhile whole.
TEST_P(BrokenParts, ContinuedByteExactAskingOnlyGaps) {
    SKIP_UNDER_WINE("the program is ended by POSIX signals here");
    const BreakCase& broken = GetParam();
    ScratchDirectory scratch;
    std::string versions[2] = {patternBytes(8 << 20, 3), patternBytes(8 << 20, 4)};
    const std::string& file = versions[broken.laterVersion];
    std::atomic<bool> slow{true};
    FakeServer server;
    ASSERT_EQ(0, startRespondingServer(server, 80, 40, [&](const std::string& request) -> ConnectionScript {
        std::string reply = honestReply(versions[0], 0, rangeOf(request));
        return {sendData(reply, slow ? 8192 : 0, 10), closeInOrder()};
    }));
    std::string output = scratch.path + "out.bin";
    int child = startInBackground({WEBHAUL_BINARY, "-v1", broken.firstOptions, output, "127.0.0.1", "/f"},
                                  scratch.path + "err");
    waitUntilStateHolds(output, 1 << 20);
    kill(child, broken.signalNumber);
    int status = 0;
    waitpid(child, &status, 0);
    size_t firstRun = stopFakeServer(server).size();
    std::vector<ByteRange> held = heldRanges(output);
    ASSERT_FALSE(held.empty());
    slow = false;
    FakeServer again;
    ASSERT_EQ(0, startRespondingServer(again, 80, 40, [&](const std::string& request) -> ConnectionScript {
        return {sendData(honestReply(file, broken.laterVersion, rangeOf(request))), closeInOrder()};
    }));
    ProgramOutcome outcome = runProgram({WEBHAUL_BINARY, "-v1", "-c", broken.continueOptions, output, "127.0.0.1", "/f"});
    std::vector<std::string> requests = stopFakeServer(again);
    EXPECT_EQ(std::string(broken.firstOptions) == "-s4" ? 4u : 1u, firstRun);
    EXPECT_EQ(broken.laterVersion ? 10 : 0, outcome.exitStatus) << outcome.standardError;
    std::string stored;
    ASSERT_TRUE(readFileBytes(output, stored));
    EXPECT_TRUE(stored == file) << stored.size() << " bytes";
    EXPECT_TRUE(heldRanges(output).empty());
    for (size_t index = 0; index < requests.size() && !broken.laterVersion; ++index) {
        ByteRange asked = rangeOf(requests[index]);
        for (const ByteRange& range : held) {
            EXPECT_TRUE(asked.last < range.first || asked.first > range.last) << requests[index];
        }
    }
}

const BreakCase kBreakCases[] = {
    {"InterruptThenContinueInParts", SIGINT, "-s4", "-s4", 0},
    {"KillThenContinueOnOne", SIGKILL, "-s4", "-s1", 0},
    {"OneConnectionKilledThenContinued", SIGKILL, "-s1", "-s1", 0},
    {"OneConnectionInterruptedThenSplit", SIGINT, "-s1", "-s4", 0},
    {"OneConnectionKilledThenFileChanged", SIGKILL, "-s1", "-s1", 1},
    {"OneConnectionInterruptedThenFileChanged", SIGINT, "-s1", "-s4", 1},
};

INSTANTIATE_TEST_SUITE_P(Parts, BrokenParts, testing::ValuesIn(kBreakCases), nameOf<BreakCase>);

struct IgnoredStateCase {
    const char* name;
    std::string state;  // the state file's text
    const char* why;
    size_t kept;        // the leading bytes the run keeps and continues from
};

class IgnoredState : public testing::TestWithParam<IgnoredStateCase> {};

// A state file that cannot guide -c is set aside with a line: the file is
// continued from the start the state file proves, nothing past its first gap.
TEST_P(IgnoredState, KeepsOnlyTheProvenStart) {
    const IgnoredStateCase& ignored = GetParam();
    ScratchDirectory scratch;
    std::string file = patternBytes(3 << 20, 8);
    std::string output = scratch.path + "out.bin";
    // Past the proven start the file holds zeros where a gap was.
    ASSERT_TRUE(writeFileBytes(output, file.substr(0, 1 << 20) + std::string(1 << 20, '\0')));
    ASSERT_TRUE(writeFileBytes(output + ".webhaul", ignored.state));
    FakeServer server;
    ASSERT_EQ(0, startRespondingServer(server, 80, 1, [&](const std::string& request) -> ConnectionScript {
        return {sendData(honestReply(file, 0, rangeOf(request))), closeInOrder()};
    }));
    ProgramOutcome outcome = runProgram({WEBHAUL_BINARY, "-v1", "-c", output, "127.0.0.1", "/f"});
    std::vector<std::string> requests = stopFakeServer(server);
    EXPECT_EQ("State file " + output + ".webhaul ignored: " + ignored.why + "; keeping the first " +
                  std::to_string(ignored.kept) + " bytes\n",
              outcome.standardError);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(ignored.kept == 0 ? -1 : static_cast<long long>(ignored.kept), rangeOf(requests[0]).first);
    std::string stored;
    ASSERT_TRUE(readFileBytes(output, stored));
    EXPECT_TRUE(stored == file) << stored.size() << " bytes";
}

std::string stateOf(const char* address, const char* ranges) {
    return std::string("webhaul parts 1\naddress ") + address + "\nparts-address " + address +
           "\ntotal 3145728\nfirst 0\nlast -1\n" + ranges + "end\n";
}

const char kTwoRanges[] = "stored 0 1048576\nstored 2097152 3145728\n";

const IgnoredStateCase kIgnoredStates[] = {
    {"AnotherAddress", stateOf("http://127.0.0.1/g", kTwoRanges), "it names another address", 1 << 20},
    {"RangesBeyondFile", stateOf("http://127.0.0.1/f", kTwoRanges), "it names bytes beyond the file", 1 << 20},
    {"Unreadable", stateOf("http://127.0.0.1/f", "stored 0 10485x\n"), "it cannot be read", 0},
};

INSTANTIATE_TEST_SUITE_P(Parts, IgnoredState, testing::ValuesIn(kIgnoredStates), nameOf<IgnoredStateCase>);

// What stands in the way of the state file.
enum StateObstacle { nameTooLong, directoryAtName, pipeAtName, readOnlyDirectory };

struct ObstacleCase {
    const char* name;
    StateObstacle obstacle;
    const char* continueOption;  // "-c" or ""
    const char* reason;          // of the line that says why the run stays on one connection
};

// Makes directory read-only, and file in it writable still, by bind mounts
// in a mount namespace of the test's own (root may write anywhere else).
// Returns "" or why it cannot.
std::string mountReadOnly(const std::string& directory, const std::string& file, const std::string& writable) {
    static int unshared = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!unshared || mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        mount(writable.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::string("cannot mount: ") + std::strerror(errno);
    }
    return "";
}

class StateObstacles : public testing::TestWithParam<ObstacleCase> {};

// A state file that cannot be kept never costs the file: the run goes on
// on one connection, continues what -c finds, and opens nothing there.
TEST_P(StateObstacles, OneConnectionKeepsTheFile) {
    SKIP_UNDER_WINE("the obstacles are POSIX names, pipes and mounts");
    const ObstacleCase& row = GetParam();
    ScratchDirectory scratch;
    std::string file = patternBytes(8 << 20, 12);
    std::string directory = scratch.path + "d";
    std::string output = directory + "/" + (row.obstacle == nameTooLong ? std::string(250, 'n') : "out");
    ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
    ASSERT_TRUE(writeFileBytes(output, file.substr(0, 3 << 20)));
    if (row.obstacle == directoryAtName) {
        ASSERT_EQ(0, mkdir((output + ".webhaul").c_str(), 0755));
    }
    if (row.obstacle == pipeAtName) {
        ASSERT_EQ(0, mkfifo((output + ".webhaul").c_str(), 0644));
    }
    if (row.obstacle == readOnlyDirectory) {
        ASSERT_TRUE(writeFileBytes(scratch.path + "real", file.substr(0, 3 << 20)));
        std::string why = mountReadOnly(directory, output, scratch.path + "real");
        if (!why.empty()) GTEST_SKIP() << why;
        output = scratch.path + "real";  // what the program writes through the mount
    }
    std::vector<std::string> before = directoryEntries(directory);
    FakeServer server;
    ASSERT_EQ(0, startRespondingServer(server, 80, 4, [&](const std::string& request) -> ConnectionScript {
        return {sendData(honestReply(file, 0, rangeOf(request))), closeInOrder()};
    }));
    std::string target = row.obstacle == readOnlyDirectory ? directory + "/out" : output;
    std::vector<std::string> command = {WEBHAUL_BINARY, "-v3", "-s4", target, "127.0.0.1", "/f"};
    if (*row.continueOption) command.push_back(row.continueOption);
    ProgramOutcome outcome = runProgram(command);
    std::vector<std::string> requests = stopFakeServer(server);
    std::vector<std::string> after = directoryEntries(directory);
    if (row.obstacle == readOnlyDirectory) {
        umount2(target.c_str(), MNT_DETACH);
        umount2(directory.c_str(), MNT_DETACH);
    }
    rmdir((target + ".webhaul").c_str());
    rmdir(directory.c_str());
    EXPECT_EQ(0, outcome.exitStatus) << outcome.standardError;
    EXPECT_NE(std::string::npos, outcome.standardError.find(std::string("One connection: ") + row.reason + "\n"))
        << outcome.standardError;
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(*row.continueOption ? 3 << 20 : -1, rangeOf(requests[0]).first);
    EXPECT_EQ(before, after);
    std::string stored;
    ASSERT_TRUE(readFileBytes(output, stored));
    EXPECT_TRUE(stored == file) << stored.size() << " bytes";
}

const char kNameTaken[] = "no state file can be kept: its name is taken or too long";
const char kReadOnly[] = "no state file can be kept: open: Read-only file system";

const ObstacleCase kObstacles[] = {
    {"NameTooLong", nameTooLong, "", kNameTaken},
    {"NameTooLongContinued", nameTooLong, "-c", kNameTaken},
    {"DirectoryAtName", directoryAtName, "", kNameTaken},
    {"DirectoryAtNameContinued", directoryAtName, "-c", kNameTaken},
    {"PipeAtName", pipeAtName, "", kNameTaken},
    {"PipeAtNameContinued", pipeAtName, "-c", kNameTaken},
    {"ReadOnlyDirectory", readOnlyDirectory, "", kReadOnly},
    {"ReadOnlyDirectoryContinued", readOnlyDirectory, "-c", kReadOnly},
};

INSTANTIATE_TEST_SUITE_P(Parts, StateObstacles, testing::ValuesIn(kObstacles), nameOf<ObstacleCase>);

// A device's name never gets a state file beside it, even when it stands
// for a regular file, as /dev/stdout does here.
TEST(StateObstacle, DeviceNameStaysOnOneConnection) {
    SKIP_UNDER_WINE("the Windows build has no /dev/stdout");
    ScratchDirectory scratch;
    std::string file = patternBytes(4 << 20, 13);
    FakeServer server;
    ASSERT_EQ(0, startRespondingServer(server, 80, 4, [&](const std::string& request) -> ConnectionScript {
        return {sendData(honestReply(file, 0, rangeOf(request))), closeInOrder()};
    }));
    ProgramOutcome outcome = runProgram({"/bin/sh", "-c", "exec \"$0\" -v3 -s4 /dev/stdout 127.0.0.1 /f >\"$1\"",
                                         WEBHAUL_BINARY, scratch.path + "out"});
    EXPECT_EQ(1u, stopFakeServer(server).size());
    EXPECT_EQ(0, outcome.exitStatus);
    EXPECT_EQ(0u, outcome.standardError.find("One connection: the output is a device, which gets no state file\n"))
        << outcome.standardError;
    EXPECT_NE(0, access("/dev/stdout.webhaul", F_OK));
    std::string stored;
    ASSERT_TRUE(readFileBytes(scratch.path + "out", stored));
    EXPECT_TRUE(stored == file) << stored.size() << " bytes";
}

const long long kMiB = 1 << 20;

// How a server answers a part's request: from the honest reply and the
// range asked, and how many other connections it is answering meanwhile.
typedef ConnectionScript (*PartAnswer)(const std::string& honest, const ByteRange& asked, int othersPlaying);

struct ServerCase {
    const char* name;
    PartAnswer answer;  // every ranged request; the first one gets the whole file, paced
    std::vector<std::string> options;
    int exitStatus;
    std::string shown;                 // standard error, or with linesFrom its lines that begin so, sorted
    const char* linesFrom = nullptr;
    const char* tlsLeaf = nullptr;     // https with this test leaf
    const char* hosts = nullptr;       // the program sees this hosts file and asks for localhost
    int paceMillis = 10;               // between the first reply's 64 KiB pieces
};

class PartsAgainstServer : public testing::TestWithParam<ServerCase> {};

// Returns the text's lines that begin with prefix, sorted, each ended.
std::string linesBeginning(const std::string& text, const char* prefix) {
    std::vector<std::string> lines;
    for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, std::strlen(prefix), prefix) == 0) lines.push_back(text.substr(at, end - at) + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) joined += line;
    return joined;
}

// Whatever a server answers to the parts' ranges, the file comes whole.
TEST_P(PartsAgainstServer, FileByteExact) {
    const ServerCase& row = GetParam();
    ScratchDirectory scratch;
    std::string file = patternBytes(4 * kMiB, 9);
    ProgramOptions options;
    std::string host = row.tlsLeaf != nullptr ? "https://127.0.0.1" : "127.0.0.1";
    if (row.hosts != nullptr) {
        SKIP_UNDER_WINE("IPv6 addresses are Linux only");
        options.hostsFile = scratch.path + "hosts";
        ASSERT_TRUE(writeFileBytes(options.hostsFile, row.hosts));
        host = "localhost";
    }
    setenv("SSL_CERT_FILE", testAuthorityBundle().c_str(), 1);
    FakeServer server;
    server.tlsLeaf = row.tlsLeaf != nullptr ? row.tlsLeaf : "";
    ASSERT_EQ(0, startRespondingServer(server, row.tlsLeaf != nullptr ? 443 : 80, 16,
                                       [&](const std::string& request) -> ConnectionScript {
        ByteRange asked = rangeOf(request);
        std::string honest = honestReply(file, 0, asked);
        if (asked.first < 0) return {sendData(honest, 65536, row.paceMillis), closeInOrder()};
        return row.answer(honest, asked, server.playing);
    }));
    std::vector<std::string> command = {WEBHAUL_BINARY, "-v1", "-w0"};
    command.insert(command.end(), row.options.begin(), row.options.end());
    command.insert(command.end(), {scratch.path + "f", host, "/f"});
    ProgramOutcome outcome = runProgram(command, options);
    stopFakeServer(server);
    if (outcome.exitStatus == kHostsFileNotPlaced) GTEST_SKIP() << "no mount namespace for a hosts file here";
    EXPECT_EQ(row.exitStatus, outcome.exitStatus) << outcome.standardError;
    std::string shown = row.linesFrom ? linesBeginning(outcome.standardError, row.linesFrom) : outcome.standardError;
    EXPECT_EQ(row.shown, withWineResets(shown, row.shown));
    std::string stored;
    ASSERT_TRUE(readFileBytes(scratch.path + "f", stored));
    EXPECT_TRUE(stored == file) << stored.size() << " bytes";
}

// A part's 401 ends a run that has a login, with the bytes stored so far
// named in a state file that records the address without the login.
TEST(PartsWithLogin, RefusedPartEndsRunKeepingBytes) {
    ScratchDirectory scratch;
    std::string file = patternBytes(4 << 20, 3);
    FakeServer server;
    ASSERT_EQ(0, startRespondingServer(server, 80, 4, [&](const std::string& request) -> ConnectionScript {
        if (rangeOf(request).first > 0) return {sendData(httpReply("HTTP/1.0 401 No", {"Content-Length: 0"}, ""))};
        return {sendData(honestReply(file, 0, rangeOf(request)), 65536, 20), closeInOrder()};
    }));
    ProgramOutcome outcome =
        runProgram({WEBHAUL_BINARY, "-v1", "-s2", scratch.path + "f", "http://build:s3cret@127.0.0.1/f"});
    stopFakeServer(server);
    EXPECT_EQ(3, outcome.exitStatus);
    EXPECT_EQ("Authentication refused by the server\n", outcome.standardError);
    std::string state;
    std::string stored;
    ASSERT_TRUE(readFileBytes(scratch.path + "f.webhaul", state) && readFileBytes(scratch.path + "f", stored));
    EXPECT_NE(std::string::npos, state.find("\naddress http://127.0.0.1/f\n")) << state;
    EXPECT_EQ(std::string::npos, state.find("s3cret")) << state;
    std::vector<ByteRange> ranges = storedRanges(state);
    ASSERT_FALSE(ranges.empty());
    EXPECT_TRUE(stored.substr(0, ranges[0].last + 1) == file.substr(0, ranges[0].last + 1));
}

class TrickledHeaders : public testing::TestWithParam<const char*> {};

// A header section that trickles in, a byte every 400 ms, meets -t2
// counted from the request, not from its last byte: on one connection
// and on a part's, the note comes 2 to 3 s after the start.
TEST_P(TrickledHeaders, TimeOutAtLimitFromRequest) {
    ScratchDirectory scratch;
    std::string file = patternBytes(4 << 20, 6);
    int parts = std::string(GetParam()) != "-s1";
    std::atomic<int> trickled{0};
    FakeServer server;
    ASSERT_EQ(0, startRespondingServer(server, 80, 5, [&](const std::string& request) -> ConnectionScript {
        ByteRange range = rangeOf(request);
        if ((parts ? range.first == 1 << 20 : range.first < 0) && trickled++ == 0) {
            return {sendData("HTTP/1.0 200 OK\r\nX-Slow: " + std::string(20, 's'), 1, 400), closeInOrder()};
        }
        // The first reply is slow: it must not reach the trickling part, which it would read on into.
        if (parts && range.first < 0) return {sendData(honestReply(file, 0, range), 32768, 100), closeInOrder()};
        return {sendData(honestReply(file, 0, range)), closeInOrder()};
    }));
    ProgramOutcome outcome = runProgram({WEBHAUL_BINARY, "-v1", "-w0", "-t2", GetParam(), scratch.path + "f", "127.0.0.1", "/f"});
    stopFakeServer(server);
    EXPECT_EQ(10, outcome.exitStatus);
    ASSERT_EQ("recv: Timed out\n\n", outcome.standardError);
    EXPECT_TRUE(outcome.lineEndMillis[0] >= 2000 && outcome.lineEndMillis[0] <= 3000) << outcome.lineEndMillis[0];
    std::string stored;
    ASSERT_TRUE(readFileBytes(scratch.path + "f", stored));
    EXPECT_TRUE(stored == file) << stored.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Parts, TrickledHeaders, testing::Values("-s1", "-s4"));
ConnectionScript honestly(const std::string& honest, const ByteRange&, int) { return {sendData(honest), closeInOrder()}; }

ConnectionScript whenAlone(const std::string& honest, const ByteRange& asked, int othersPlaying) {
    return othersPlaying > 0 ? ConnectionScript{resetConnection()} : honestly(honest, asked, 0);
}

ConnectionScript with200(const std::string&, const ByteRange&, int) {
    return {sendData(honestReply(patternBytes(4 * kMiB, 9), 0, ByteRange())), closeInOrder()};
}

ConnectionScript with503(const std::string&, const ByteRange&, int) {
    return {sendData(httpReply("HTTP/1.0 503 Service Unavailable", {"Content-Length: 0"}, "")), closeInOrder()};
}

ConnectionScript with416(const std::string&, const ByteRange&, int) {
    std::string total = "Content-Range: bytes */" + std::to_string(4 * kMiB);
    return {sendData(httpReply("HTTP/1.0 416 Range Not Satisfiable", {total}, "")), closeInOrder()};
}

ConnectionScript with302(const std::string&, const ByteRange&, int) {
    return {sendData(httpReply("HTTP/1.0 302 Found", {"Location: /g", "Content-Length: 0"}, "")), closeInOrder()};
}

// The second part's first reply: 1000 body bytes, then half a TLS record
// and the rest of it trickled, then silence.
ConnectionScript trickling(const std::string& honest, const ByteRange& asked, int) {
    if (asked.first != kMiB) return honestly(honest, asked, 0);
    size_t body = honest.find("\r\n\r\n") + 4;
    return {sendData(honest.substr(0, body + 1000)), pauseFor(50), sendSealedRecord(honest.substr(body + 1000, 20), 21, 100),
            stallUntilStopped()};
}

// The second part comes late, tagged as another version though its bytes
// are the same, as from a second server of a balanced pair.
ConnectionScript taggedApart(const std::string& honest, const ByteRange& asked, int) {
    if (asked.first != kMiB) return honestly(honest, asked, 0);
    std::string retagged = honest;
    retagged.replace(retagged.find("\"v0\""), 4, "\"v1\"");
    return {pauseFor(400), sendData(retagged), closeInOrder()};
}

// The second part's first reply breaks after 300000 body bytes.
ConnectionScript breaking(const std::string& honest, const ByteRange& asked, int) {
    if (asked.first != kMiB) return honestly(honest, asked, 0);
    return {sendData(honest.substr(0, honest.find("\r\n\r\n") + 4 + 300000)), pauseFor(150), resetConnection()};
}

std::string dropLine(int connection) {
    return "Connection " + std::to_string(connection) + " dropped for the rest of the run: recv: Connection reset\n";
}

std::string connectingTo(const char* address) {
    return std::string("Connecting to server, address=") + address + ", port=80...\n";
}

const ServerCase kServerCases[] = {
    // Over https each part has its own handshake, with the name checked; -d
    // proves the whole file the parts wrote.
    {"FourPartsOverTls", honestly, {"-s4", "-d" + sha256Hex(patternBytes(4 * kMiB, 9))}, 0, "", nullptr, kLeafLocalhost},
    // A refused part is dropped while the first connection stores: it
    // reads on through the parts nobody began, and no part is retried.
    {"OneConnectionAtATime", whenAlone, {"-s4", "-v3"}, 0, dropLine(2) + dropLine(3) + dropLine(4), "Connection"},
    {"RangesAnswered200", with200, {"-s4"}, 0, ""},
    {"RangesAnswered503", with503, {"-s4"}, 0, ""},
    {"RangesAnswered416", with416, {"-s4"}, 0, ""},
    {"RangesAnswered302", with302, {"-s4"}, 0, ""},
    // A part that trickles a TLS record holds only its own idle limit. The
    // first reply comes slowly enough for the parts' handshakes under Wine.
    {"TricklingTlsPartHoldsOnlyItself", trickling, {"-s4", "-t1"}, 10, "recv: Timed out\n\n", nullptr, kLeafLocalhost,
     nullptr, 40},
    // Parts connect where the first reply came from, after its fallback.
    {"PartsConnectWhereTheFirstReplyCameFrom", honestly, {"-s4", "-v9"}, 0,
     connectingTo("127.0.0.1") + connectingTo("127.0.0.1") + connectingTo("127.0.0.1") + connectingTo("127.0.0.1") +
         connectingTo("::1"),
     "Connecting", nullptr, "::1 localhost\n127.0.0.1 localhost\n"},
    // The restart after a part of "another version" is the stored version
    // again: its bytes land at their offsets, not where the last part's
    // write left the file. The first reply must not read on into that part.
    {"SameBytesTaggedApartLandInPlace", taggedApart, {"-s4"}, 10, "Reply not stored: the file changed on the server\n",
     "Reply", nullptr, nullptr, 40},
    // A part's failure note begins a line of its own, after the progress.
    {"PartFailureNoteOnItsOwnLine", breaking, {"-s4", "-v3"}, 10, "recv: Connection reset\n", "recv"},
};

INSTANTIATE_TEST_SUITE_P(Parts, PartsAgainstServer, testing::ValuesIn(kServerCases), nameOf<ServerCase>);

// Breaks at random, now and then a new version of the file: a run in
// parts that reports success must leave exactly one version, whole.
TEST(RandomParts, SuccessMeansFileEqualsSource) {
    for (unsigned seed = 900; seed < 924; ++seed) {
        std::mt19937 random(seed);
        std::string versions[2] = {patternBytes((2 << 20) + random() % (4 << 20), seed),
                                   patternBytes((2 << 20) + random() % (4 << 20), seed + 1)};
        int version = 0;
        int connections = 0;
        int changesAt = random() % 3 == 0 ? 2 + static_cast<int>(random() % 6) : -1;
        FakeServer server;
        ASSERT_EQ(0, startRespondingServer(server, 80, 60, [&](const std::string& request) -> ConnectionScript {
            if (++connections == changesAt) version = 1;
            std::string reply = honestReply(versions[version], version, rangeOf(request));
            if (connections > 10 || random() % 3 != 0) return {sendData(reply), closeInOrder()};
            ServerStep ending = random() % 2 == 0 ? resetConnection() : closeInOrder();
            return {sendData(reply.substr(0, random() % reply.size())), ending};
        }));
        ScratchDirectory scratch;
        std::string parts = "-s" + std::to_string(2 + seed % 5);
        ProgramOutcome outcome = runProgram({WEBHAUL_BINARY, "-v0", "-w0", parts, scratch.path + "f", "127.0.0.1", "/f"});
        stopFakeServer(server);
        std::string stored;
        readFileBytes(scratch.path + "f", stored);
        // The first reply may bring the old version whole before the change shows.
        if (outcome.exitStatus == 0 || outcome.exitStatus == 10) {
            ASSERT_TRUE(stored == versions[0] || stored == versions[version]) << "seed " << seed << ": " << stored.size() << " bytes";
        } else {
            ASSERT_TRUE(outcome.exitStatus >= 11 && outcome.exitStatus <= 14) << "seed " << seed;
        }
    }
}

// A run broken off at a random moment, then continued with -c after the
// server may have changed its file, to another of the same length or not:
// success means exactly the version served last, whatever the connections.
TEST(RandomParts, ContinuedAcrossRunsIsOneVersion) {
    SKIP_UNDER_WINE("the first run is ended by POSIX signals");
    for (unsigned seed = 950; seed < 966; ++seed) {
        std::mt19937 random(seed);
        size_t length = (2 << 20) + random() % (2 << 20);
        std::string versions[3] = {patternBytes(length, seed), patternBytes(length, seed + 1),
                                   patternBytes(length + 4096, seed + 2)};
        int version = 0;
        int breaks = 0;
        FakeServer server;
        ASSERT_EQ(0, startRespondingServer(server, 80, 80, [&](const std::string& request) -> ConnectionScript {
            std::string reply = honestReply(versions[version], version, rangeOf(request));
            if (version == 0) return {sendData(reply, 32768, 5), closeInOrder()};
            if (random() % 3 != 0 || ++breaks > 6) return {sendData(reply), closeInOrder()};
            return {sendData(reply.substr(0, random() % reply.size())), resetConnection()};
        }));
        ScratchDirectory scratch;
        std::string output = scratch.path + "f";
        const char* connections[] = {"-s1", "-s4"};
        int child = startInBackground({WEBHAUL_BINARY, "-v0", connections[random() % 2], output, "127.0.0.1", "/f"},
                                      scratch.path + "err");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
        kill(child, random() % 2 == 0 ? SIGKILL : SIGINT);
        waitpid(child, nullptr, 0);
        // A file that a run finished keeps no state: -c has no version to hold it to.
        std::string stored;
        if (readFileBytes(output, stored) && stored == versions[0]) {
            stopFakeServer(server);
            continue;
        }
        version = static_cast<int>(random() % 3);
        ProgramOutcome outcome =
            runProgram({WEBHAUL_BINARY, "-v0", "-w0", "-c", connections[random() % 2], output, "127.0.0.1", "/f"});
        stopFakeServer(server);
        readFileBytes(output, stored);
        if (outcome.exitStatus == 0 || outcome.exitStatus == 10) {
            ASSERT_TRUE(stored == versions[version]) << "seed " << seed << ": " << stored.size() << " bytes";
        } else {
            ASSERT_TRUE(outcome.exitStatus >= 11 && outcome.exitStatus <= 14) << "seed " << seed;
        }
    }
}

}  // namespace
