// Times the launcher's own check and download code against the bare platform loops beneath them,
// in one process and the same run, on the files a bench script laid out. Each command verifies
// what it timed, so a fast wrong result can never pass for a figure.
//
//   bench_harness.exe check OUT INSTALL_DIR MANIFEST ROUNDS      cache valid: attributes only
//   bench_harness.exe hash OUT INSTALL_DIR MANIFEST ROUNDS       no cache: every file hashed
//   bench_harness.exe download OUT HOST PORT INSTALL_DIR BARE_DIR ROUNDS
//   bench_harness.exe startup OUT EXE WINDOW_CLASS COUNT         process start to window shown
//
// OUT gets "key=value" lines; timings are comma-separated milliseconds, one per round.
// Exit 0: done; 1: a verification failed (see "error"); 2: bad usage.
#include "app/launcher_state.h"
#include "app/worker_messages.h"
#include "bench/reference_loops.h"
#include "tests/support/stopwatch.h"
#include "bench/window_host.h"
#include "platform/handles.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/report.h"
#include "tests/support/test_files.h"
#include "update/download.h"
#include "update/local_file_check.h"
#include "update/manifest.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Done, Failed and Usage are the process exit codes; Failed comes only through Fail, and Usage
// covers bad arguments or an OUT file that could not be written.
enum Exit : int { Done = 0, Failed = 1, Usage = 2 };

// The deadline is counted from just before CreateProcessW, so a start slower than 30 s is reported
// as a window that never showed.
constexpr DWORD WindowWaitMs = 30000;
// After WM_CLOSE, this is how long a started program gets to exit before it is terminated, so the
// next start's FindWindowW cannot find a window left behind by this one.
constexpr DWORD ExitWaitMs = 10000;
// The sleep between window searches is kept at 1 ms so polling adds as little as the timer allows
// to each measured start.
constexpr DWORD PollIntervalMs = 1;

using Timings = std::vector<double>;

// The first figure gets no leading comma because joined is still empty then: {1.5, 2} gives the
// two figures as Report::FormatMillis renders them, joined by one comma. No timings give an empty
// string.
std::wstring JoinMillis(const Timings& timings)
{
    std::wstring joined;
    for (double ms : timings)
        joined += (joined.empty() ? L"" : L",") + Report::FormatMillis(ms);
    return joined;
}

// Fail records the reason under "error" and returns Failed, so a caller can return its result
// directly; wmain still writes the report.
int Fail(Report& report, const wchar_t* why)
{
    report.Add(L"error", why);
    return Failed;
}

// The sum starts from a uint64_t, so the whole accumulation is done in 64 bits.
uint64_t TotalSize(const std::vector<ManifestEntry>& entries)
{
    return std::accumulate(entries.begin(), entries.end(), uint64_t{0},
                           [](uint64_t sum, const ManifestEntry& entry) { return sum + entry.size; });
}

// Reads the installation's manifest and the local path of each entry; false when it lists nothing.
bool LoadInstallation(const std::wstring& installDir, const std::wstring& manifestPath,
                      std::vector<ManifestEntry>& entries, std::vector<std::wstring>& paths)
{
    // InstallDirectory is set before anything else, because LocalPathFor builds every local path
    // from it.
    InstallDirectory = installDir;
    // paths stays parallel to entries, index for index, which the bare loops' checks depend on.
    entries = ParseManifest(ReadFileBytes(manifestPath));
    for (const ManifestEntry& entry : entries)
        paths.push_back(LocalPathFor(entry.path));
    return !entries.empty();
}

// One side of a comparison: a job timed on the worker thread, and the proof that it did its work.
struct Contender {
    const wchar_t* key;  // of its timings in the report
    // prepare may be null, in which case RunRounds skips it; when present it runs outside
    // TimeOnWorker.
    std::function<void()> prepare;  // untimed
    std::function<void()> job;
    // succeeded is checked after every timed run.
    std::function<bool()> succeeded;
    // failure is the reason written under "error" when succeeded returns false.
    const wchar_t* failure;
};

// Odd rounds take the contenders in reverse order, so that a drift of the machine weighs on all alike.
int RunRounds(Report& report, WindowHost& host, const std::vector<Contender>& contenders, DWORD rounds)
{
    // timings holds one list per contender, indexed as contenders is, whatever order the
    // contenders ran in.
    std::vector<Timings> timings(contenders.size());
    for (DWORD round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < contenders.size(); ++turn) {
            // With three contenders, round 0 runs 0, 1, 2 and round 1 runs 2, 1, 0.
            const size_t i = round % 2 == 0 ? turn : contenders.size() - 1 - turn;
            if (contenders[i].prepare)
                contenders[i].prepare();
            timings[i].push_back(host.TimeOnWorker(contenders[i].job));
            // A single failed check ends every round, and in that case no timings at all are
            // reported.
            if (!contenders[i].succeeded())
                return Fail(report, contenders[i].failure);
        }
    }
    // Timings are written only after all rounds have passed, in contender order.
    for (size_t i = 0; i < contenders.size(); ++i)
        report.Add(contenders[i].key, JoinMillis(timings[i]));
    return Done;
}

int RunCheck(Report& report, const std::wstring& installDir, const std::wstring& manifestPath, DWORD rounds)
{
    std::vector<ManifestEntry> entries;
    std::vector<std::wstring> paths;
    WindowHost host;
    if (!LoadInstallation(installDir, manifestPath, entries, paths) || !host.Ready())
        return Fail(report, L"no manifest entries or no window");

    // A first pass without a cache hashes every file and leaves the cache as a finished run does.
    LauncherCache validCache;
    DownloadList selected;
    uint64_t total = 0;
    // This warm-up pass is timed only to run it on the worker; its figure is discarded.
    host.TimeOnWorker([&] { CheckLocalFiles(entries, {}, validCache, selected, total); });
    // Any selected file means the installation disagrees with its manifest, so timing the cached
    // path would measure the wrong thing.
    if (!selected.empty())
        return Fail(report, L"the installation does not match its manifest");

    // cache is a separate working copy, refreshed from validCache before each round, so every
    // round starts from the same state.
    LauncherCache cache;
    size_t answered = 0;
    // A bare loop counts as successful only when it answered for every path.
    const auto allAnswered = [&] { return answered == paths.size(); };
    const wchar_t* const unanswered = L"a file of the installation could not be queried";
    const std::vector<Contender> contenders = {
        {L"launcher_ms",
         [&] {
             // Resetting cache, selected and total undoes whatever the previous round changed.
             cache = validCache;
             selected.clear();
             total = 0;
         },
         [&] { CheckLocalFiles(entries, {}, cache, selected, total); },
         [&] { return selected.empty() && cache == validCache; }, L"the cache did not vouch for every file"},
        {L"bare_ms", nullptr, [&] { answered = QueryAttributesLoop(paths); }, allAnswered, unanswered},
        {L"bare_posting_ms", nullptr,
         [&] { answered = QueryAttributesAndPostLoop(paths, MainWindow, WM_LAUNCHER_PROGRESS, Posting::EveryValue); },
         allAnswered, unanswered},
        {L"bare_posting_changes_ms", nullptr,
         [&] {
             answered = QueryAttributesAndPostLoop(paths, MainWindow, WM_LAUNCHER_PROGRESS, Posting::ChangedValues);
         },
         allAnswered, unanswered},
    };
    // The file count goes out before the rounds run, so it is in the report even if a round fails.
    report.AddNumber(L"files", static_cast<long long>(entries.size()));
    return RunRounds(report, host, contenders, rounds);
}

int RunHash(Report& report, const std::wstring& installDir, const std::wstring& manifestPath, DWORD rounds)
{
    std::vector<ManifestEntry> entries;
    std::vector<std::wstring> paths;
    WindowHost host;
    if (!LoadInstallation(installDir, manifestPath, entries, paths) || !host.Ready())
        return Fail(report, L"no manifest entries or no window");
    const uint64_t bytes = TotalSize(entries);

    LauncherCache cache;
    DownloadList selected;
    uint64_t total = 0;
    std::vector<std::string> digests;
    bool hashed = false;
    const std::vector<Contender> contenders = {
        {L"launcher_ms",
         [&] {
             // The cache is cleared every round, which forces CheckLocalFiles to hash every file
             // again.
             cache.clear();
             selected.clear();
             total = 0;
         },
         [&] { CheckLocalFiles(entries, {}, cache, selected, total); },
         [&] { return selected.empty() && cache.size() == entries.size(); },
         L"the check did not hash every file to its manifest digest"},
        {L"bare_ms", nullptr, [&] { digests = ReadAndHashLoop(paths); },
         [&] {
             // Giving std::equal both ranges checks the count as well as each digest, in manifest
             // order.
             return std::equal(entries.begin(), entries.end(), digests.begin(), digests.end(),
                               [](const ManifestEntry& entry, const std::string& digest) { return entry.hash == digest; });
         },
         L"the bare loop did not hash every file to its manifest digest"},
        {L"hash_only_ms", nullptr, [&] { hashed = HashInMemory(bytes); }, [&] { return hashed; },
         L"the hashing service failed"},
    };
    report.AddNumber(L"files", static_cast<long long>(entries.size()));
    report.AddNumber(L"bytes", static_cast<long long>(bytes));
    return RunRounds(report, host, contenders, rounds);
}

// A negative size fails before the unsigned comparison, which would otherwise turn it into a huge
// number.
bool BodiesArrivedWhole(const std::vector<long long>& sizes, const std::vector<ManifestEntry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        if (sizes[i] < 0 || static_cast<uint64_t>(sizes[i]) != entries[i].size)
            return false;
    }
    return true;
}

int RunDownload(Report& report, const std::wstring& host, INTERNET_PORT port, const std::wstring& installDir,
                const std::wstring& bareDir, DWORD rounds)
{
    // InstallDirectory is set for LocalPathFor and for the launcher's own download.
    InstallDirectory = installDir;
    std::string manifestText;
    WindowHost window;
    // The manifest comes from the server here, not from a local file.
    if (!HttpClient(host, port).Get(std::wstring(UpdateBasePath) + L"manifest.txt", manifestText) || !window.Ready())
        return Fail(report, L"no manifest from the server or no window");
    const std::vector<ManifestEntry> entries = ParseManifest(manifestText);
    const uint64_t bytes = TotalSize(entries);
    std::vector<std::wstring> urlPaths, bareFiles;
    std::vector<std::string> digests;
    for (const ManifestEntry& entry : entries) {
        // Each URL path is the entry's path encoded for a URL and then widened from UTF-8.
        urlPaths.push_back(std::wstring(UpdateBasePath) + L"files/" + Utf8ToWide(EncodeUrlPath(entry.path)));
        // The bare loop's file swaps the installDir prefix for bareDir: with installDir "C:\i",
        // bareDir "C:\b" and path "a/b.dat", "C:\i\a\b.dat" becomes "C:\b\a\b.dat".
        bareFiles.push_back(bareDir + LocalPathFor(entry.path).substr(installDir.size()));
        // Parent folders are created once, before any round, so creating them is never timed.
        CreateParentDirectories(bareFiles.back());
        digests.push_back(entry.hash);
    }

    LauncherCache cache;
    bool downloaded = false;
    std::vector<long long> sizes;
    const WinHttpLoopTarget target{host, port, MainWindow, WM_LAUNCHER_PROGRESS, bytes};
    const auto bareLoop = [&](BodyHandling handling) {
        // handling is captured by value because the outer lambda's parameter no longer exists when
        // the job runs; everything else is captured by reference.
        return [&, handling] { sizes = WinHttpLoop(target, urlPaths, bareFiles, digests, handling); };
    };
    const auto arrived = [&] { return BodiesArrivedWhole(sizes, entries); };
    const wchar_t* const bareFailed = L"the bare loop's download failed";
    const std::vector<Contender> contenders = {
        {L"launcher_ms", [&] { cache.clear(); },
         [&] {
             // A fresh client inside the timed job means connection setup is counted, and the
             // cleared cache makes every file download again.
             HttpClient client(host, port);
             downloaded = DownloadFiles(entries, {}, entries, bytes, client, cache);
         },
         [&] { return downloaded && cache.size() == entries.size(); }, L"the launcher's download failed"},
        {L"bare_ms", nullptr, bareLoop(BodyHandling::Write), arrived, bareFailed},
        {L"bare_hashing_ms", nullptr, bareLoop(BodyHandling::WriteAndHash), arrived, bareFailed},
        {L"bare_hashing_posting_ms", nullptr, bareLoop(BodyHandling::WriteHashAndPost), arrived, bareFailed},
        {L"bare_replacing_ms", nullptr, bareLoop(BodyHandling::WriteHashPostAndReplace), arrived, bareFailed},
    };
    // The file count and byte count are written before the rounds begin.
    report.AddNumber(L"files", static_cast<long long>(entries.size()));
    report.AddNumber(L"bytes", static_cast<long long>(bytes));
    return RunRounds(report, window, contenders, rounds);
}

// Null when no visible window of the class appeared in time.
HWND WaitForVisibleWindow(const wchar_t* windowClass, const Stopwatch& since)
{
    // The deadline runs on the caller's stopwatch, which started before CreateProcessW, so process
    // creation counts against it too.
    while (since.ElapsedMs() < WindowWaitMs) {
        const HWND window = FindWindowW(windowClass, nullptr);
        // A window that exists but is not yet visible is waited for.
        if (window && IsWindowVisible(window))
            return window;
        Sleep(PollIntervalMs);
    }
    return nullptr;
}

// Milliseconds from CreateProcessW to the program's window shown; negative when it never showed.
double TimeOneStart(const std::wstring& exe, const wchar_t* windowClass)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // CreateProcessW may write into the command line, so it is a mutable string; quoting keeps a
    // path with spaces as a single argument.
    std::wstring commandLine = L"\"" + exe + L"\"";
    // The stopwatch starts before CreateProcessW, so process creation is part of the measured
    // time.
    const Stopwatch stopwatch;
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started))
        return -1.0;
    // Both handles are owned here, so they are closed on every return.
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    const HWND window = WaitForVisibleWindow(windowClass, stopwatch);
    // The elapsed time is read as soon as the window is seen, before the close and the exit wait.
    const double elapsedMs = stopwatch.ElapsedMs();
    if (window)
        PostMessageW(window, WM_CLOSE, 0, 0);
    // A program that ignores WM_CLOSE, or never showed a window, is terminated.
    if (WaitForSingleObject(process.get(), ExitWaitMs) != WAIT_OBJECT_0)
        TerminateProcess(process.get(), 1);
    return window ? elapsedMs : -1.0;
}

// The first start without a window ends the run, so figures appear only when every start
// succeeded.
int RunStartup(Report& report, const std::wstring& exe, const wchar_t* windowClass, DWORD count)
{
    Timings starts;
    for (DWORD i = 0; i < count; ++i) {
        const double ms = TimeOneStart(exe, windowClass);
        if (ms < 0)
            return Fail(report, L"the program did not show its window");
        starts.push_back(ms);
    }
    report.Add(L"startup_ms", JoinMillis(starts));
    return Done;
}

// Runs one command; false when its arguments are wrong.
bool Dispatch(int argc, wchar_t** argv, Report& report, int& code)
{
    // argv[1] exists because wmain has already checked that argc is at least 3.
    const std::wstring command = argv[1];
    DWORD rounds = 0;
    DWORD port = 0;
    // For check and hash, argv[3] is the install folder, argv[4] the manifest and argv[5] the
    // round count, which must be above zero.
    if ((command == L"check" || command == L"hash") && argc == 6 && ParseNumber(argv[5], rounds) && rounds > 0)
        code = (command == L"check" ? RunCheck : RunHash)(report, argv[3], argv[4], rounds);
    else if (command == L"download" && argc == 8 && ParseNumber(argv[4], port) && port <= 0xFFFF &&
             ParseNumber(argv[7], rounds) && rounds > 0)
        code = RunDownload(report, argv[3], static_cast<INTERNET_PORT>(port), argv[5], argv[6], rounds);
    else if (command == L"startup" && argc == 6 && ParseNumber(argv[5], rounds) && rounds > 0)
        code = RunStartup(report, argv[3], argv[4], rounds);
    else
        return false;
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        fputws(L"usage: bench_harness.exe COMMAND OUT [ARGS...]; see harness.cpp\n", stderr);
        return Usage;
    }
    Report report;
    int code = Done;
    // Unknown commands and wrong argument counts both end here, before any report is written.
    if (!Dispatch(argc, argv, report, code)) {
        fputws(L"bench_harness.exe: bad arguments; see harness.cpp\n", stderr);
        return Usage;
    }
    // The report is written even when a command failed, so its "error" line reaches OUT; if OUT
    // cannot be written, the exit is Usage.
    return report.WriteTo(argv[2]) ? code : Usage;
}
