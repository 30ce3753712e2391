/*
 * Drives DownloadFiles against a local TestServer into a fresh temporary install directory, then
 * checks what it leaves behind: file bytes, leftover ".download" files, the server's request log,
 * the recorder's status and progress messages, and the LauncherCache records. The Download fixture
 * ties these together. SetUp points InstallDirectory at the temporary directory, Serve publishes
 * bytes and returns their manifest entry, Run totals the sizes and calls DownloadFiles inside the
 * recorder, and RecordOnDisk builds the record a file on disk should have. Two plain tests check
 * CreateParentDirectories and the time bound of RetryWhileBusy.
 */
#include "app/launcher_state.h"
#include "platform/busy_file_retry.h"
#include "platform/file_state.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "tests/support/message_recorder.h"
#include "tests/support/stopwatch.h"
#include "tests/support/test_files.h"
#include "tests/support/test_server.h"
#include "update/download.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

namespace {

// Compared whole against the recorded status lines, so it must match the launcher's text character
// for character.
const std::wstring FailureHeading = L"Falha ao baixar um arquivo. Tente de novo.";

class Download : public ::testing::Test {
protected:
    // Set before each test so the files the download writes land under `install`, where the checks
    // read them. It is cleared after each test so no test inherits another's directory.
    void SetUp() override { InstallDirectory = install.path(); }
    void TearDown() override { InstallDirectory.clear(); }

    // Serves `bytes` at `path` and returns the entry that lists them.
    ManifestEntry Serve(const std::string& path, const std::string& bytes)
    {
        server.PutFile(path, bytes);
        // Built as hash, size, path from the very bytes served, so any changed byte in the body
        // fails verification.
        return {TestServer::Sha256Of(bytes), bytes.size(), path};
    }

    bool Run(const DownloadList& list)
    {
        // The byte total over all entries, passed along with the list. For files of 1,000,000 and
        // 2,000,000 bytes it is 3,000,000, the divisor the progress checks rely on.
        uint64_t total = 0;
        for (const ManifestEntry& entry : list)
            total += entry.size;
        bool result = false;
        // Run inside the recorder so the status, progress and done messages are captured in order;
        // the result leaves the lambda through the reference capture.
        recorder.Run([&] { result = DownloadFiles(list, {}, list, total, client, cache); });
        return result;
    }

    std::string RecordOnDisk(const ManifestEntry& entry)
    {
        FileState state;
        EXPECT_TRUE(QueryFileState(LocalPathFor(entry.path), state));
        // The record expected for a downloaded file: its listed size, the write time found on disk
        // now, and the hash spelled as the entry spells it.
        return MakeCacheRecord(entry.size, state.lastWriteTime, entry.hash);
    }

    TempDirectory install;
    TestServer server;
    MessageRecorder recorder;
    HttpClient client;
    LauncherCache cache;
};

}  // namespace

TEST_F(Download, FilesArriveInNestedDirectoriesFromTheirEncodedUrls)
{
    // 70,000 bytes is more than one 64 KiB read, sent to a path three directories deep.
    const ManifestEntry nested = Serve("a/b/c.bin", PatternBytes(70000));
    const ManifestEntry song = Serve("sons/A\xC3\xA7\xC3\xA3o 1.ogg", "ogg data");
    // A stale record that must be replaced by one matching the newly written file.
    cache[nested.path] = "old|record|";

    ASSERT_TRUE(Run({nested, song}));
    EXPECT_TRUE(ReadFileBytes(LocalPathFor(nested.path)) == PatternBytes(70000));
    EXPECT_EQ(ReadFileBytes(install / L"sons\\A\u00E7\u00E3o 1.ogg"), "ogg data");
    EXPECT_FALSE(FileExists(LocalPathFor(nested.path) + L".download"));
    // The non-ASCII name goes out as its UTF-8 bytes percent-encoded, and the space as %20.
    EXPECT_EQ(server.RequestLog(),
              (std::vector<std::string>{"GET /launcher/files/a/b/c.bin HTTP/1.1\tTolmekBrannLauncher/1.0",
                                        "GET /launcher/files/sons/A%C3%A7%C3%A3o%201.ogg HTTP/1.1\tTolmekBrannLauncher/1.0"}));
    EXPECT_EQ(recorder.Statuses(),
              (std::vector<std::wstring>{L"Baixando 1 de 2|a/b/c.bin", L"Baixando 2 de 2|sons/A\u00E7\u00E3o 1.ogg"}));
    EXPECT_EQ(cache, (LauncherCache{{nested.path, RecordOnDisk(nested)}, {song.path, RecordOnDisk(song)}}));
}

TEST_F(Download, ProgressRunsFromThreeHundredToOneThousandOverTheBytesOfAllFiles)
{
    const ManifestEntry first = Serve("one.bin", PatternBytes(1000000));
    const ManifestEntry second = Serve("two.bin", PatternBytes(2000000));
    ASSERT_TRUE(Run({first, second}));

    // Values between the two headings belong to the first file.
    const std::vector<std::wstring>& log = recorder.Log();
    const auto secondHeading = std::find(log.begin(), log.end(), L"status:Baixando 2 de 2|two.bin");
    ASSERT_NE(secondHeading, log.end());
    // Progress is 300 + 700 × done / total. After the first file that is 300 + 700 × 1,000,000 /
    // 3,000,000 = 533.3, shown as 533.
    EXPECT_EQ(*(secondHeading - 1), L"progress:533");
    EXPECT_EQ(log.back(), L"progress:1000");
    const std::vector<int> values = recorder.ProgressValues();
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // At least 3,000,000 / 65,536 = 45 values, as there is at least one per read.
    EXPECT_GE(values.size(), 3000000u / 65536);
    // With 64 KiB reads the first values are 315 for the first file and 548 for the second.
    EXPECT_EQ(values.front(), 315);
    // 548 is 300 + 700 × (1,000,000 + 65,536) / 3,000,000 = 548.6: the whole first file plus one
    // read of the second. Likewise 315 is 300 + 700 × 65,536 / 3,000,000 = 315.3.
    EXPECT_EQ(*(secondHeading + 1), L"progress:548");
}

TEST_F(Download, NotFoundOnTheFirstFileEndsTheDownloadThere)
{
    // Not served, so its request fails. `later` is served but must never be asked for, because the
    // first failure ends the run.
    const ManifestEntry missing = {std::string(64, 'a'), 10, "data/missing.bin"};
    const ManifestEntry later = Serve("later.bin", "never requested");
    WriteFileBytes(install / L"old.txt", "");

    EXPECT_FALSE(Run({missing, later}));
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"status:Baixando 1 de 2|data/missing.bin",
                                                         L"status:" + FailureHeading + L"|data/missing.bin", L"done"}));
    EXPECT_EQ(server.RequestedPaths(), std::vector<std::string>{"/launcher/files/data/missing.bin"});
    EXPECT_FALSE(FileExists(LocalPathFor(missing.path) + L".download"));
    EXPECT_FALSE(FileExists(LocalPathFor(later.path)));
    // A failed file gets no record, and neither does a file that was never fetched.
    EXPECT_TRUE(cache.empty());
}

TEST_F(Download, ZeroSizeFilesArriveWithoutProgress)
{
    const ManifestEntry a = Serve("empty/a.txt", "");
    const ManifestEntry b = Serve("empty/b.txt", "");
    WriteFileBytes(install / L"old-content.txt", "old");
    ASSERT_TRUE(Run({a, b}));
    // Two empty files against a total of 0 bytes produce no progress message at all, yet both are
    // written and recorded.
    EXPECT_TRUE(recorder.ProgressValues().empty());
    EXPECT_TRUE(FileExists(LocalPathFor(a.path)));
    EXPECT_EQ(ReadFileBytes(LocalPathFor(b.path)), "");
    EXPECT_EQ(cache[a.path], RecordOnDisk(a));
}

TEST_F(Download, ExistingTemporaryFileAndTargetAreReplaced)
{
    const ManifestEntry entry = Serve("Brann.exe", "new game");
    WriteFileBytes(install / L"Brann.exe", "old game, longer than the new one");
    // A leftover temporary file larger than the new content, and a target longer than it. The
    // result must hold exactly the new bytes, with no tail of either.
    WriteFileBytes(install / L"Brann.exe.download", PatternBytes(200000));
    ASSERT_TRUE(Run({entry}));
    EXPECT_EQ(ReadFileBytes(install / L"Brann.exe"), "new game");
    EXPECT_FALSE(FileExists(install / L"Brann.exe.download"));
}

TEST_F(Download, BodyOfWrongLengthOrContentNeverReplacesTheTarget)
{
    // Four bodies the server mangles through its fault settings, plus one correct body whose
    // listed digest is wrong.
    const struct {
        const char* faults;
        bool wrongDigest;
    } cases[] = {
        {R"({"/launcher/files/game.pak": {"extra_bytes": 1}})", false},
        {R"({"/launcher/files/game.pak": {"extra_bytes": 100000}})", false},
        {R"({"/launcher/files/game.pak": {"drop_bytes": 1}})", false},
        {R"({"/launcher/files/game.pak": {"cut_after": 70000}})", false},
        {"{}", true},
    };
    for (const auto& c : cases) {
        ManifestEntry entry = Serve("game.pak", PatternBytes(150000));
        if (c.wrongDigest)
            entry.hash = TestServer::Sha256Of(PatternBytes(149999) + "!");
        server.SetFaults(c.faults);
        // Each case starts from the same target, record and empty log, so one case's leftovers
        // cannot make another pass.
        WriteFileBytes(install / L"game.pak", "old");
        cache = {{"game.pak", "1|2|old"}};
        recorder.Clear();

        EXPECT_FALSE(Run({entry})) << c.faults;
        EXPECT_EQ(ReadFileBytes(install / L"game.pak"), "old") << c.faults;
        EXPECT_FALSE(FileExists(install / L"game.pak.download")) << c.faults;
        EXPECT_EQ(cache, (LauncherCache{{"game.pak", "1|2|old"}})) << c.faults;
        ASSERT_GE(recorder.Log().size(), 2u);
        // The second-to-last message must be the failure heading with the file's path, and the
        // last must be done.
        EXPECT_EQ(recorder.Log().end()[-2], L"status:" + FailureHeading + L"|game.pak") << c.faults;
        EXPECT_EQ(recorder.Log().back(), L"done") << c.faults;
    }
}

TEST_F(Download, BodyThatStopsHalfWayWithTheConnectionHeldOpenEndsAsAFailedFile)
{
    const ManifestEntry entry = Serve("game.pak", PatternBytes(300000));
    // The server sends half the body and then keeps the connection open without sending more.
    server.SetFaults(R"({"/launcher/files/game.pak": {"stall_after": 150000}})");
    WriteFileBytes(install / L"game.pak", "old");

    bool result = true;
    const Stopwatch stopwatch;
    // As its printed line reads, `ended` tells whether the run finished on its own within
    // StalledRunLimitMs. Otherwise the callback clears the faults so the server lets go.
    const bool ended =
        recorder.RunWithin([&] { result = DownloadFiles({entry}, {}, {entry}, entry.size, client, cache); },
                           StalledRunLimitMs, [this] { server.SetFaults("{}"); });
    // The time taken is printed for the log whatever the outcome.
    std::printf("body stalled half-way: %s after %.1f s\n", ended ? "ended" : "did not end, the server let go",
                stopwatch.ElapsedMs() / 1000);
    std::fflush(stdout);

    EXPECT_TRUE(ended);
    EXPECT_FALSE(result);
    EXPECT_EQ(recorder.Statuses().back(), FailureHeading + L"|game.pak");
    EXPECT_EQ(recorder.Log().back(), L"done");
    EXPECT_EQ(ReadFileBytes(install / L"game.pak"), "old");
    EXPECT_FALSE(FileExists(install / L"game.pak.download"));
    EXPECT_TRUE(cache.empty());
}

TEST_F(Download, TargetHeldPastTheRetriesFailsAndKeepsItsContentAndRecord)
{
    const ManifestEntry entry = Serve("Brann.exe", "new game");
    WriteFileBytes(install / L"Brann.exe", "running game");
    cache = {{"Brann.exe", "12|34|running"}};
    // Opened with read sharing only, so no other handle may write, rename or delete the file while
    // this one is open.
    UniqueFile running(CreateFileW((install / L"Brann.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(running);

    const Stopwatch stopwatch;
    EXPECT_FALSE(Run({entry}));
    // The tick count that bounds the retries moves in steps of about 16 ms.
    EXPECT_GE(stopwatch.ElapsedMs(), BusyFileRetryLimitMs - 50);
    // The run must wait out the retry bound, less 50 ms for the coarse tick, yet still fail before
    // HeldFileFailsWithinMs.
    EXPECT_LT(stopwatch.ElapsedMs(), HeldFileFailsWithinMs);
    running.Close();
    EXPECT_EQ(ReadFileBytes(install / L"Brann.exe"), "running game");
    EXPECT_FALSE(FileExists(install / L"Brann.exe.download"));
    // The record stays as it was, since the file on disk did not change.
    EXPECT_EQ(cache, (LauncherCache{{"Brann.exe", "12|34|running"}}));
    EXPECT_EQ(recorder.Statuses().back(), FailureHeading + L"|Brann.exe");

    // Once the holder has gone, the next start goes through.
    EXPECT_TRUE(Run({entry}));
    EXPECT_EQ(ReadFileBytes(install / L"Brann.exe"), "new game");
}

TEST_F(Download, ReadOnlyTargetAndLeftoverTemporaryFileAreReplaced)
{
    const ManifestEntry entry = Serve("data/disc.pak", "new data");
    CreateParentDirectories(install / L"data\\disc.pak");
    // Both the target and a leftover temporary file carry the read-only flag, and both must still
    // be replaced or removed.
    for (const wchar_t* name : {L"data\\disc.pak", L"data\\disc.pak.download"}) {
        WriteFileBytes(install / name, "from the disc");
        ASSERT_TRUE(SetFileAttributesW((install / name).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ASSERT_TRUE(Run({entry}));
    EXPECT_EQ(ReadFileBytes(install / L"data\\disc.pak"), "new data");
    EXPECT_FALSE(FileExists(install / L"data\\disc.pak.download"));
}

TEST_F(Download, DirectoryInThePlaceOfTheFileIsKeptAsideWithWhatItHolds)
{
    const ManifestEntry entry = Serve("mapa.dat", "map");
    CreateDirectoryW((install / L"mapa.dat").c_str(), nullptr);
    WriteFileBytes(install / L"mapa.dat\\inside.txt", "player's file");
    cache = {{"mapa.dat", "1|2|x"}};

    EXPECT_TRUE(Run({entry}));
    // The directory is moved whole under launcher.kept with the player's file inside it, and the
    // downloaded file takes its place.
    EXPECT_EQ(ReadFileBytes(install / L"launcher.kept\\mapa.dat\\inside.txt"), "player's file");
    EXPECT_EQ(ReadFileBytes(install / L"mapa.dat"), "map");
    EXPECT_FALSE(FileExists(install / L"mapa.dat.download"));
}

TEST_F(Download, DigestInUppercaseIsVerifiedAndRecordedAsWritten)
{
    ManifestEntry entry = Serve("Brann.exe", "game");
    // Uppercase hex digits must still match the computed digest, and the record keeps the hash
    // exactly as the entry wrote it.
    for (char& c : entry.hash)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(Run({entry}));
    EXPECT_EQ(ReadFileBytes(install / L"Brann.exe"), "game");
    EXPECT_EQ(cache["Brann.exe"], RecordOnDisk(entry));
}

TEST_F(Download, ListedLauncherReplacesTheInstalledCopyByRenamingItAside)
{
    // The listed name differs from the installed launcher only in case. The running copy must go
    // to .old over the older .old, and the new copy takes the installed name.
    const ManifestEntry entry = Serve("tolmekbrannlauncher.EXE", "new launcher");
    WriteFileBytes(install / L"TolmekBrannLauncher.exe", "running launcher");
    WriteFileBytes(install / L"TolmekBrannLauncher.exe.old", "an older one");

    ASSERT_TRUE(Run({entry}));
    EXPECT_EQ(ReadFileBytes(install / L"TolmekBrannLauncher.exe"), "new launcher");
    EXPECT_EQ(ReadFileBytes(install / L"TolmekBrannLauncher.exe.old"), "running launcher");
    EXPECT_FALSE(FileExists(install / L"TolmekBrannLauncher.exe.download"));
}

TEST_F(Download, TemporaryFileThatCannotBeCreatedFailsTheFileInsteadOfPassingItOver)
{
    const ManifestEntry blocked = Serve("blocked.bin", "content");
    const ManifestEntry after = Serve("after.bin", "content");
    // A directory where the temporary file must be created, so it cannot be had. The run must fail
    // at once, with no Baixando heading and no request, and `after.bin` is never tried.
    CreateDirectoryW((install / L"blocked.bin.download").c_str(), nullptr);

    EXPECT_FALSE(Run({blocked, after}));
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"status:" + FailureHeading + L"|blocked.bin", L"done"}));
    EXPECT_TRUE(server.RequestedPaths().empty());
    EXPECT_FALSE(FileExists(install / L"blocked.bin"));
}

TEST_F(Download, UnsafePathFailsBeforeAnythingIsCreated)
{
    // A parent step, a drive path, a nested escape and a rooted path. Each must fail with only the
    // failure heading and done, before any request or file is made.
    for (const char* path : {"../fora.txt", "C:/x", "sub/../../fora.txt", "/raiz.txt"}) {
        const ManifestEntry entry = {std::string(64, 'a'), 4, path};
        recorder.Clear();
        EXPECT_FALSE(Run({entry})) << path;
        // The path is widened byte by byte, which holds because all four paths are ASCII.
        EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"status:" + FailureHeading + L"|" +
                                                                 std::wstring(path, path + strlen(path)),
                                                             L"done"}))
            << path;
    }
    // A NUL would cut the wide path to "Brann.exe": that file is never touched.
    WriteFileBytes(install / L"Brann.exe", "game");
    recorder.Clear();
    // Eleven bytes with a NUL after Brann.exe. Accepting this path would overwrite the existing
    // file.
    EXPECT_FALSE(Run({{std::string(64, 'a'), 4, std::string("Brann.exe\0x", 11)}}));
    EXPECT_EQ(ReadFileBytes(install / L"Brann.exe"), "game");
    EXPECT_FALSE(FileExists(install / L"Brann.exe.download"));
    EXPECT_EQ(recorder.Log().back(), L"done");
    // Nothing may be created above the install directory, nor the sub directory named by the
    // nested escape.
    EXPECT_FALSE(FileExists(install.path() + L"\\..\\fora.txt.download"));
    EXPECT_FALSE(FileExists(install.path() + L"\\sub"));
    EXPECT_TRUE(server.RequestedPaths().empty());
    EXPECT_TRUE(cache.empty());
}

TEST_F(Download, EmptyListPostsNothingAndSucceeds)
{
    // An empty list succeeds without posting even the done message.
    EXPECT_TRUE(Run({}));
    EXPECT_TRUE(recorder.Log().empty());
    EXPECT_TRUE(server.RequestedPaths().empty());
}

TEST(CreateParentDirectories, CreatesEveryMissingDirectoryButNotTheFileName)
{
    TempDirectory base;
    // Both data and data\maps must be created; the last component is a file name and must not be.
    CreateParentDirectories(base / L"data\\maps\\ilha.map");
    EXPECT_EQ(GetFileAttributesW((base / L"data\\maps").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(FileExists(base / L"data\\maps\\ilha.map"));
}

TEST(RetryWhileBusy, RepeatsOnlyAFailureOfAHeldFileAndOnlyUntilTheBound)
{
    const struct {
        const char* name;
        DWORD error;   // what a failed attempt leaves as the last error; ERROR_SUCCESS: it sets none
        int failures;  // attempts that fail before one succeeds
        bool succeeds;
        int attempts;  // 0: as many as fit in the bound
    } cases[] = {
        {"an error other than a held file's", ERROR_FILE_NOT_FOUND, 1, false, 1},
        {"a failure that sets no error", ERROR_SUCCESS, 1, false, 1},
        {"held, then free", ERROR_SHARING_VIOLATION, 1, true, 2},
        {"held past the bound", ERROR_ACCESS_DENIED, INT_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        // The case with no error of its own expects exactly one attempt and ERROR_SUCCESS
        // afterwards, so this stale value must neither trigger a retry nor remain.
        SetLastError(ERROR_LOCK_VIOLATION);  // as an earlier call may have left it
        const Stopwatch stopwatch;
        const bool succeeded = RetryWhileBusy([&] {
            // The callback fails `failures` times and then succeeds. With INT_MAX it never
            // succeeds, so only the time bound ends that case.
            if (++attempts > c.failures)
                return true;
            if (c.error != ERROR_SUCCESS)
                SetLastError(c.error);
            return false;
        });
        const double elapsedMs = stopwatch.ElapsedMs();
        EXPECT_EQ(succeeded, c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        if (c.attempts != 0) {
            EXPECT_EQ(attempts, c.attempts);
        } else {
            // With no fixed count, the retries must run to the bound, less 50 ms for the coarse
            // tick.
            EXPECT_GE(elapsedMs, BusyFileRetryLimitMs - 50);
        }
        // Every case must end within the bound plus one longest backoff, which is the most a final
        // wait can add.
        EXPECT_LT(elapsedMs, BusyFileRetryLimitMs + BusyFileLongestBackoffMs);
    }
}
