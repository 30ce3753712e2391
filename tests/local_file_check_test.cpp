/*
 * Tests the check that walks manifest entries, accepts each local file whose cached size, write
 * time and digest still match, hashes the rest and selects any that differ or are missing for
 * download. A fixture points the global install directory at a fresh temporary one, lays files
 * there and keeps the cache across calls. A recorder captures the progress and status messages
 * each check posts. Check clears the list, total and log but not the cache, so a second call sees
 * what the first recorded.
 */
#include "app/launcher_state.h"
#include "platform/file_state.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "tests/support/message_recorder.h"
#include "tests/support/test_files.h"
#include "tests/support/test_server.h"
#include "update/download.h"
#include "update/local_file_check.h"

#include <gtest/gtest.h>

namespace {

class LocalFileCheck : public ::testing::Test {
protected:
    // LocalPathFor resolves against this global, so it must be set before any file is laid and
    // cleared afterwards so later tests do not inherit it.
    void SetUp() override { InstallDirectory = install.path(); }
    void TearDown() override { InstallDirectory.clear(); }

    // Writes the file and returns the entry a manifest would hold for exactly those bytes, so by
    // default file and entry match.
    ManifestEntry Install(const std::string& path, const std::string& bytes)
    {
        CreateParentDirectories(LocalPathFor(path));
        WriteFileBytes(LocalPathFor(path), bytes);
        return {TestServer::Sha256Of(bytes), bytes.size(), path};
    }

    // Builds the record the check would store for the file as it now stands on disk, so cache
    // entries can be compared exactly.
    std::string RecordOf(const ManifestEntry& entry, const std::string& digest)
    {
        FileState state;
        EXPECT_TRUE(QueryFileState(LocalPathFor(entry.path), state));
        return MakeCacheRecord(state.size, state.lastWriteTime, digest);
    }

    void Check(const std::vector<ManifestEntry>& entries)
    {
        downloadList.clear();
        downloadTotal = 0;
        recorder.Clear();
        recorder.Run([&] { CheckLocalFiles(entries, {}, cache, downloadList, downloadTotal); });
    }

    std::vector<std::string> SelectedPaths() const
    {
        std::vector<std::string> paths;
        for (const ManifestEntry& entry : downloadList)
            paths.push_back(entry.path);
        return paths;
    }

    TempDirectory install;
    MessageRecorder recorder;
    LauncherCache cache;
    DownloadList downloadList;
    uint64_t downloadTotal = 0;
};

}  // namespace

TEST_F(LocalFileCheck, FirstInstallationSelectsEverythingWithoutHashing)
{
    const std::vector<ManifestEntry> entries = {
        {std::string(64, 'a'), 10, "Brann.exe"},
        {std::string(64, 'b'), 20, "data/maps/ilha.map"},
        {std::string(64, 'c'), 0, "data/empty.bin"},
        {std::string(64, 'd'), 5, "sons/x.ogg"},
    };
    Check(entries);
    // Progress is scaled to 300 over the entries: 300 * (i + 1) / 4 gives 75, 150, 225, 300.
    EXPECT_EQ(recorder.Log(),
              (std::vector<std::wstring>{L"progress:75", L"progress:150", L"progress:225", L"progress:300"}));
    EXPECT_EQ(SelectedPaths(),
              (std::vector<std::string>{"Brann.exe", "data/maps/ilha.map", "data/empty.bin", "sons/x.ogg"}));
    // The total sums manifest sizes, 10 + 20 + 0 + 5 = 35, so the zero-size entry is selected too.
    EXPECT_EQ(downloadTotal, 35u);
    EXPECT_TRUE(cache.empty());
}

TEST_F(LocalFileCheck, ValidCacheAcceptsFilesWithoutOpeningThem)
{
    const ManifestEntry game = Install("Brann.exe", "game");
    const ManifestEntry map = Install("ilha.map", PatternBytes(3000));
    cache[game.path] = RecordOf(game, game.hash);
    cache[map.path] = RecordOf(map, map.hash);
    const LauncherCache before = cache;

    // Held without sharing: any attempt to hash them would fail and select them.
    UniqueFile heldGame(CreateFileW((install / L"Brann.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    UniqueFile heldMap(CreateFileW((install / L"ilha.map").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(heldGame && heldMap);

    Check({game, map});
    // Both records match, so only progress appears and no status names a hashed file.
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"progress:150", L"progress:300"}));
    EXPECT_TRUE(downloadList.empty());
    EXPECT_EQ(cache, before);
}

TEST_F(LocalFileCheck, ChangedTimeWithSameContentIsHashedOnceThenTrusted)
{
    const ManifestEntry map = Install("maps/ilha.map", "same content");
    cache[map.path] = MakeCacheRecord(map.size, 12345, map.hash);  // an older write time

    Check({map});
    // The write time differs from the record, so the file is hashed and a status naming it follows
    // the entry's progress.
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"progress:300", L"status:Conferindo arquivos...|maps/ilha.map"}));
    EXPECT_TRUE(downloadList.empty());
    // The digest matched, so the record is rewritten with the current write time and the second
    // check accepts it unhashed.
    EXPECT_EQ(cache[map.path], RecordOf(map, map.hash));

    Check({map});
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"progress:300"}));
    EXPECT_TRUE(downloadList.empty());
}

TEST_F(LocalFileCheck, DigestInUppercaseMatchesAndIsRecordedAsTheManifestWritesIt)
{
    ManifestEntry upper = Install("upper.dat", "abc");
    for (char& c : upper.hash)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

    Check({upper});
    EXPECT_TRUE(downloadList.empty());
    // The record keeps the digest as the manifest wrote it, in uppercase.
    EXPECT_EQ(cache["upper.dat"], RecordOf(upper, upper.hash));
    Check({upper});
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"progress:300"}));  // the record vouches: no hash
}

TEST_F(LocalFileCheck, ContentOrSizeThatDiffersSelectsTheFileAndRecordsWhatWasFound)
{
    const ManifestEntry changed = Install("changed.dat", "local content");
    ManifestEntry expected = changed;
    // Same size as the file but another digest, so only hashing tells them apart.
    expected.hash = TestServer::Sha256Of("other content");
    ManifestEntry longer = Install("longer.dat", "abc");
    longer.size = 4;
    const ManifestEntry locked = Install("locked.dat", "held elsewhere");
    UniqueFile holder(CreateFileW((install / L"locked.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);

    Check({expected, longer, locked});
    EXPECT_EQ(SelectedPaths(), (std::vector<std::string>{"changed.dat", "longer.dat", "locked.dat"}));
    // The total counts manifest sizes, not local ones: longer adds 4 though its file holds 3.
    EXPECT_EQ(downloadTotal, expected.size + 4 + locked.size);
    EXPECT_EQ(recorder.Statuses(), (std::vector<std::wstring>{L"Conferindo arquivos...|changed.dat",
                                                              L"Conferindo arquivos...|locked.dat"}));
    // The record holds the digest actually found on disk, not the manifest's.
    EXPECT_EQ(cache["changed.dat"], RecordOf(changed, changed.hash));
    // A size mismatch is decided without hashing, so nothing is recorded and no status is posted.
    EXPECT_EQ(cache.count("longer.dat"), 0u);
    // A hash that fails because the file is held is recorded with an empty digest.
    EXPECT_EQ(cache["locked.dat"], RecordOf(locked, ""));
}

TEST_F(LocalFileCheck, SecondEntryOfOnePathIsAcceptedThroughTheRecordTheFirstSet)
{
    const ManifestEntry file = Install("dup.txt", "twice listed");
    // The first entry hashes the file and writes its record; the second, on the same path, is
    // accepted through that record, so one status sits between the two progress values.
    Check({file, file});
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{L"progress:150", L"status:Conferindo arquivos...|dup.txt",
                                                         L"progress:300"}));
    EXPECT_TRUE(downloadList.empty());
}

TEST_F(LocalFileCheck, EmptyFileIsComparedWithTheDigestOfNothing)
{
    const ManifestEntry empty = Install("empty.bin", "");
    EXPECT_EQ(empty.hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Check({empty});
    EXPECT_TRUE(downloadList.empty());
    EXPECT_EQ(cache["empty.bin"], RecordOf(empty, empty.hash));
}

TEST_F(LocalFileCheck, UnsafePathIsSelectedWithoutLookingOutsideTheInstallDirectory)
{
    // A matching file right where "../" would lead: it must not be found there.
    const std::wstring outside = install.path() + L"-outside.txt";
    WriteFileBytes(outside, "outside");
    // Joins a parent step with the sibling file's own name, so hash and size would match that file
    // if it were opened.
    const std::string outsideName = "../" + std::string(outside.begin() + outside.rfind(L'\\') + 1, outside.end());
    const ManifestEntry escape = {TestServer::Sha256Of("outside"), 7, outsideName};

    Check({escape, {escape.hash, 7, "C:/x"}});
    DeleteFileW(outside.c_str());
    EXPECT_EQ(SelectedPaths(), (std::vector<std::string>{outsideName, "C:/x"}));
    // No status and no record: neither path was hashed.
    EXPECT_TRUE(recorder.Statuses().empty());
    EXPECT_TRUE(cache.empty());
}

TEST_F(LocalFileCheck, ProgressOfAThousandEntriesRunsFromZeroToThreeHundred)
{
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < 1000; ++i)
        entries.push_back({std::string(64, 'a'), 1, "missing/" + std::to_string(i)});
    Check(entries);
    const std::vector<int> progress = recorder.ProgressValues();
    ASSERT_EQ(progress.size(), 1000u);
    // Integer progress is 300 * (i + 1) / 1000: entries 0 to 2 give 0, entry 3 gives 1.
    EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 4), (std::vector<int>{0, 0, 0, 1}));
    // Entry 499 gives 300 * 500 / 1000 = 150.
    EXPECT_EQ(progress[499], 150);
    EXPECT_EQ(progress.back(), 300);
    EXPECT_EQ(downloadList.size(), 1000u);
    EXPECT_EQ(downloadTotal, 1000u);
}

TEST_F(LocalFileCheck, NoEntriesPostsNothing)
{
    // An empty manifest posts no progress at all, not even a final 300.
    Check({});
    EXPECT_TRUE(recorder.Log().empty());
    EXPECT_TRUE(downloadList.empty());
}
