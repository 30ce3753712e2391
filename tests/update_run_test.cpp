/*
 * Tests UpdateRun end to end against a local TestServer. Each test serves a manifest and files,
 * runs the update on the fixture's install folder, and checks the messages MessageRecorder saw,
 * the global GameAvailable, the bytes on disk, launcher.cache and the paths the server was asked
 * for. The fixture points the global InstallDirectory at a fresh TempDirectory before each test;
 * tests that switch to other folders point it back at install.path() before they end. Each Run
 * clears the recorder first, so every check sees one run only.
 */
#include "app/launcher_state.h"
#include "platform/file_state.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/message_recorder.h"
#include "tests/support/stopwatch.h"
#include "tests/support/test_files.h"
#include "tests/support/test_server.h"
#include "update/launcher_cache.h"
#include "update/manifest.h"
#include "update/update_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

namespace {

// Log entries are "kind:text", and a status carries its two parts separated by "|"; every run
// these tests make posts Searching first.
const std::wstring Searching = L"status:Procurando atualizacoes...|";
// The second part shared by both success statuses.
const std::wstring Credit = L"|Desenvolvido por www.tolmekbrann.com.br";
const std::wstring NoServer = L"status:Nao foi possivel falar com o servidor.|Verifique sua internet. Se ja tiver o "
                              L"jogo instalado, pode jogar mesmo assim.";

class UpdateRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every path the run resolves lands in this test's own folder.
        InstallDirectory = install.path();
        // Starts false, so a check of GameAvailable sees only what a run set.
        GameAvailable = false;
    }
    // Cleared after each test, before the fixture's install folder is removed.
    void TearDown() override { InstallDirectory.clear(); }

    void Run()
    {
        // Without this, Log and Statuses would still hold the previous run's messages.
        recorder.Clear();
        recorder.Run(UpdateRun);
    }

    // Builds the record the launcher should have written: size and SHA-256 from the expected
    // bytes, and the last-write time read from the file now, so it is only meaningful after the
    // run that wrote the file.
    std::string Record(const std::string& path, const std::string& bytes)
    {
        FileState state;
        EXPECT_TRUE(QueryFileState(LocalPathFor(path), state));
        return MakeCacheRecord(bytes.size(), state.lastWriteTime, TestServer::Sha256Of(bytes));
    }

    std::string CacheBytes() { return ReadFileBytes(install / L"launcher.cache"); }

    TempDirectory install;
    TestServer server;
    MessageRecorder recorder;
};

}  // namespace

TEST_F(UpdateRunTest, ManifestThatCannotBeFetchedLetsOnlyAnInstalledGameBePlayed)
{
    // The manifest request answers 500, so the run never learns of any file.
    server.SetFaults(R"({"/launcher/manifest.txt": {"status": 500}})");
    // A cache in no particular form: a run that cannot fetch the manifest must leave it byte for
    // byte.
    WriteFileBytes(install / L"launcher.cache", "kept\r\nas it was\r\n");
    const std::vector<std::wstring> expected = {
        Searching,
        L"status:Nao foi possivel falar com o servidor.|Verifique sua internet. Se ja tiver o jogo instalado, pode "
        L"jogar mesmo assim.",
        L"done"};

    Run();
    EXPECT_EQ(recorder.Log(), expected);
    EXPECT_FALSE(GameAvailable);

    // Same failed fetch, but now the game executable exists: the log is identical and only
    // GameAvailable changes.
    WriteFileBytes(install / L"Brann.exe", "game");
    Run();
    EXPECT_EQ(recorder.Log(), expected);
    EXPECT_TRUE(GameAvailable);
    EXPECT_EQ(CacheBytes(), "kept\r\nas it was\r\n");
    // Two runs, two manifest requests and nothing else.
    EXPECT_EQ(server.RequestedPaths(),
              (std::vector<std::string>{"/launcher/manifest.txt", "/launcher/manifest.txt"}));
}

TEST_F(UpdateRunTest, ServerThatAcceptsAndThenSaysNothingEndsTheRunAndLetsAnInstalledGameBePlayed)
{
    // Two stalls: one after the request is read, one before TLS starts; requestsRead is how many
    // requests the server should log in that case.
    const struct {
        const char* name;
        const char* faults;
        size_t requestsRead;
    } cases[] = {
        {"TLS completed, request read, no answer", R"({"/launcher/manifest.txt": {"silent": true}})", 1},
        {"connection accepted, TLS never started", R"({"handshake": {"silent": true}})", 0},
    };
    WriteFileBytes(install / L"Brann.exe", "game");
    for (const auto& c : cases) {
        server.SetFaults(c.faults);
        // Reset per case, so the second case cannot pass on the first case's result.
        GameAvailable = false;
        recorder.Clear();
        // The server's list spans both cases, so only the growth during this case is compared.
        const size_t requestsBefore = server.RequestedPaths().size();
        const Stopwatch stopwatch;
        // ended is false when the run outlasts StalledRunLimitMs; the lambda clears the injected
        // failure so the server lets the stalled run go.
        const bool ended = recorder.RunWithin(UpdateRun, StalledRunLimitMs, [this] { server.SetFaults("{}"); });
        // Printed for a person watching the test, e.g. 12500 ms shows as 12.5 s.
        std::printf("%s: %s after %.1f s\n", c.name, ended ? "ended" : "did not end, the server let go",
                    stopwatch.ElapsedMs() / 1000);
        std::fflush(stdout);

        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{Searching, NoServer, L"done"})) << c.name;
        EXPECT_TRUE(GameAvailable) << c.name;
        EXPECT_EQ(server.RequestedPaths().size() - requestsBefore, c.requestsRead) << c.name;
        // Cleared before the next case, so each stall is the only one in force.
        server.SetFaults("{}");
    }
}

TEST_F(UpdateRunTest, FirstRunDownloadsEverythingAndSecondRunFindsAllCurrentWithoutReading)
{
    const std::string game = "game executable";
    // 100000 bytes against 15 for the game, so the map dominates download progress.
    const std::string map = PatternBytes(100000);
    server.PutFile("Brann.exe", game);
    server.PutFile("maps/ilha 1.map", map);
    // The map is listed first, so it downloads as file 1 of 2.
    server.PutManifest(TestServer::ManifestLine(map, "maps/ilha 1.map") + TestServer::ManifestLine(game, "Brann.exe"));

    Run();
    const std::vector<std::wstring>& log = recorder.Log();
    // At least seven entries: searching, two progress steps, the first heading, the last progress,
    // the final status and done; how many progress entries fall between depends on how the body
    // arrives.
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[0], Searching);
    // 150 and 300 come before any download; downloading then spans 300 to 1000, e.g. halfway
    // through 100015 bytes gives 300 + 50007 * 700 / 100015 = 649.
    EXPECT_EQ(log[1], L"progress:150");
    EXPECT_EQ(log[2], L"progress:300");
    EXPECT_EQ(log[3], L"status:Baixando 1 de 2|maps/ilha 1.map");
    EXPECT_EQ(log.end()[-3], L"progress:1000");
    // end()[-2] is the entry just before done.
    EXPECT_EQ(log.end()[-2], L"status:Atualizado! Boa guerra!" + Credit);
    EXPECT_EQ(log.back(), L"done");
    EXPECT_TRUE(GameAvailable);
    EXPECT_EQ(ReadFileBytes(install / L"Brann.exe"), game);
    // Records are sorted by path with CRLF lines, so "Brann.exe" (uppercase B) comes before
    // "maps/ilha 1.map" although the manifest lists the map first.
    EXPECT_EQ(CacheBytes(), "Brann.exe\r\n" + Record("Brann.exe", game) + "\r\nmaps/ilha 1.map\r\n" +
                                Record("maps/ilha 1.map", map) + "\r\n");
    const std::string cacheAfterFirstRun = CacheBytes();

    // Reset so only the second run can set it again.
    GameAvailable = false;
    Run();
    // No checking or download status at all: both files still match their records.
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{Searching, L"progress:150", L"progress:300",
                                                         L"progress:1000",
                                                         L"status:Tudo atualizado. Boa guerra!" + Credit, L"done"}));
    EXPECT_TRUE(GameAvailable);
    EXPECT_EQ(CacheBytes(), cacheAfterFirstRun);
    // Four requests: manifest and two files on the first run, then the second run's manifest.
    EXPECT_EQ(server.RequestedPaths().size(), 4u);  // the second run asked for the manifest only
}

TEST_F(UpdateRunTest, FailedDownloadKeepsTheCacheFileAndTheNextRunHashesWhatItReplaced)
{
    const std::string a = "first file", b = "second file", c = "third file";
    server.PutFile("a.txt", a);
    server.PutFile("b.txt", b);
    server.PutFile("c.txt", c);
    server.PutManifest(TestServer::ManifestLine(a, "a.txt") + TestServer::ManifestLine(b, "b.txt") +
                       TestServer::ManifestLine(c, "c.txt"));
    // c.txt is listed last, so a and b are installed before its 404.
    server.SetFaults(R"({"/launcher/files/c.txt": {"status": 404}})");
    // The record for an unlisted path must outlive both runs.
    WriteFileBytes(install / L"launcher.cache", "zz-unlisted\r\nkept\r\n");

    Run();
    EXPECT_EQ(recorder.Log().end()[-2], L"status:Falha ao baixar um arquivo. Tente de novo.|c.txt");
    EXPECT_EQ(recorder.Log().back(), L"done");
    // The failure posts done itself, and the run must not add a second one.
    EXPECT_EQ(std::count(recorder.Log().begin(), recorder.Log().end(), L"done"), 1);
    EXPECT_FALSE(GameAvailable);
    EXPECT_EQ(ReadFileBytes(install / L"a.txt"), a);
    EXPECT_EQ(ReadFileBytes(install / L"b.txt"), b);
    // A failed run saves no cache, so a and b are on disk with no record.
    EXPECT_EQ(CacheBytes(), "zz-unlisted\r\nkept\r\n");

    server.SetFaults("{}");
    Run();
    // With no records, a and b are hashed and found current; only c is downloaded, as 1 of 1.
    EXPECT_EQ(recorder.Statuses(),
              (std::vector<std::wstring>{L"Procurando atualizacoes...|", L"Conferindo arquivos...|a.txt",
                                         L"Conferindo arquivos...|b.txt", L"Baixando 1 de 1|c.txt",
                                         L"Atualizado! Boa guerra!" + Credit}));
    EXPECT_TRUE(GameAvailable);
    // The unlisted record is kept and sorts after c.txt.
    EXPECT_EQ(CacheBytes(), "a.txt\r\n" + Record("a.txt", a) + "\r\nb.txt\r\n" + Record("b.txt", b) +
                                "\r\nc.txt\r\n" + Record("c.txt", c) + "\r\nzz-unlisted\r\nkept\r\n");
}

TEST_F(UpdateRunTest, ManifestWithoutRecordsRewritesTheCacheAndEndsAllCurrent)
{
    // Only a comment line, so the manifest lists no files.
    server.PutManifest("# nothing to install yet\n");
    // LF line endings and b before a; the run rewrites them sorted and with CRLF.
    WriteFileBytes(install / L"launcher.cache", "b\nvalue b\na\nvalue a\n");

    Run();
    // Nothing to check or fetch, so progress goes straight to 1000.
    EXPECT_EQ(recorder.Log(), (std::vector<std::wstring>{Searching, L"progress:1000",
                                                         L"status:Tudo atualizado. Boa guerra!" + Credit, L"done"}));
    EXPECT_TRUE(GameAvailable);
    EXPECT_EQ(CacheBytes(), "a\r\nvalue a\r\nb\r\nvalue b\r\n");
}

TEST_F(UpdateRunTest, UppercaseDigestsAfterAByteOrderMarkUpdateOnceAndThenAllIsCurrent)
{
    const std::string installed = "already installed", fetched = "fetched file";
    server.PutFile("fetched.txt", fetched);
    // The three leading bytes are the UTF-8 byte order mark the parser has to skip.
    std::string manifest = "\xEF\xBB\xBF" + TestServer::ManifestLine(fetched, "fetched.txt") +
                           TestServer::ManifestLine(installed, "installed.txt");
    // Starts past the mark; each line ends in '\n', so the step lands on the next line's start
    // and, after the last line, on size(), ending the loop.
    for (size_t line = 3; line < manifest.size(); line = manifest.find('\n', line) + 1)
        for (size_t digit = line; digit < line + 64; ++digit)  // the digest, not the path
            manifest[digit] = static_cast<char>(toupper(static_cast<unsigned char>(manifest[digit])));
    server.PutManifest(manifest);
    WriteFileBytes(install / L"installed.txt", installed);

    Run();
    // installed.txt matches its uppercase digest and is only checked; fetched.txt is absent and is
    // downloaded.
    EXPECT_EQ(recorder.Statuses(),
              (std::vector<std::wstring>{L"Procurando atualizacoes...|", L"Conferindo arquivos...|installed.txt",
                                         L"Baixando 1 de 1|fetched.txt", L"Atualizado! Boa guerra!" + Credit}));
    EXPECT_EQ(ReadFileBytes(install / L"fetched.txt"), fetched);

    // Both files now have records, so the second run checks nothing.
    Run();
    EXPECT_EQ(recorder.Statuses(),
              (std::vector<std::wstring>{L"Procurando atualizacoes...|", L"Tudo atualizado. Boa guerra!" + Credit}));
    // The installed file is never requested, and the second run asks for the manifest only.
    EXPECT_EQ(server.RequestedPaths(), (std::vector<std::string>{"/launcher/manifest.txt", "/launcher/files/fetched.txt",
                                                                 "/launcher/manifest.txt"}));
}

TEST_F(UpdateRunTest, ManifestAnnouncedAboveSixtyFourMebibytesIsAFailedFetch)
{
    server.PutManifest("# small, but announced as huge\n");
    // 67108864 is 64 × 1048576, so the length announced exceeds the limit the test's name gives.
    server.SetFaults(R"({"/launcher/manifest.txt": {"extra_bytes": 67108864}})");
    // With the game present, the failed fetch still leaves it playable.
    WriteFileBytes(install / L"Brann.exe", "game");

    Run();
    EXPECT_EQ(recorder.Statuses().back(), L"Nao foi possivel falar com o servidor.|Verifique sua internet. Se ja "
                                          L"tiver o jogo instalado, pode jogar mesmo assim.");
    EXPECT_EQ(recorder.Log().back(), L"done");
    EXPECT_TRUE(GameAvailable);
}

TEST_F(UpdateRunTest, LeftoverTemporaryFilesOfListedFilesAreDeletedAndNothingElse)
{
    const std::string map = "current map";
    server.PutManifest(TestServer::ManifestLine(map, "maps/Ilha.map"));
    CreateDirectoryW((install / L"maps").c_str(), nullptr);
    WriteFileBytes(install / L"maps\\Ilha.map", map);
    // Named after the listed file in other letter case, and below made read-only: it must still be
    // recognised and deleted.
    WriteFileBytes(install / L"maps\\ILHA.MAP.download", "half of an interrupted download");
    SetFileAttributesW((install / L"maps\\ILHA.MAP.download").c_str(), FILE_ATTRIBUTE_READONLY);
    // The same suffix on a name the manifest does not list: the player's file, left alone.
    WriteFileBytes(install / L"maps\\notas.txt.download", "the player's own file");

    Run();
    EXPECT_EQ(recorder.Statuses().back(), L"Tudo atualizado. Boa guerra!" + Credit);
    EXPECT_FALSE(FileExists(install / L"maps\\ILHA.MAP.download"));
    EXPECT_EQ(ReadFileBytes(install / L"maps\\notas.txt.download"), "the player's own file");
}

TEST_F(UpdateRunTest, LauncherBuiltWithoutAKeyUpdatesFromASignedManifest)
{
    // The served site is signed; the assert confirms the manifest text carries a signature line.
    const std::string manifest = server.PutSite(TestServer::SignedSite(L"built-in"));
    ASSERT_NE(manifest.find("\n#signature "), std::string::npos);

    Run();
    ASSERT_GE(recorder.Log().size(), 3u);
    EXPECT_EQ(recorder.Log().end()[-2], L"status:Atualizado! Boa guerra!" + Credit);
    EXPECT_TRUE(GameAvailable);
    // The served manifest, parsed here, gives the digest each installed file is checked against.
    const std::vector<ManifestEntry> entries = ParseManifest(manifest);
    ASSERT_EQ(entries.size(), 2u);
    for (const ManifestEntry& entry : entries)
        EXPECT_EQ(TestServer::Sha256Of(ReadFileBytes(LocalPathFor(entry.path))), entry.hash) << entry.path;
    // It reads the serial as a comment and keeps no record of it.
    EXPECT_FALSE(FileExists(install / L"launcher.serial"));
}

namespace {

// One scenario of a layout change between two versions: the loop installs version 1, applies the
// player's and earlier runs' changes, serves version 2 and checks what was installed, kept and
// forgotten. The fields after failingPath default to empty, so short cases can stop listing there.
struct LayoutChange {
    const char* name;
    std::vector<std::pair<std::string, std::string>> first;   // version 1: path, bytes
    std::vector<std::string> writtenFiles;                    // after version 1, bytes = path (player, closed window)
    std::vector<std::wstring> emptyFolders;                   // made after version 1
    std::vector<std::string> removedBeforeSecond;             // as a killed earlier clearing left it
    std::vector<std::pair<std::string, std::string>> second;  // version 2
    std::string failingPath;                                  // empty: version 2 installs
    std::vector<std::pair<std::string, std::string>> kept = {};  // then under launcher.kept: path, bytes
    // Installed after version 1 by a run that fails on its last file, which the server lacks.
    std::vector<std::pair<std::string, std::string>> interrupted = {};
    std::vector<std::string> untouched = {};  // written files version 2 drops: left as written, still known
    std::vector<std::wstring> goneFolders = {};
    std::vector<std::string> links = {};  // made after version 1, to a folder outside the install folder
};

bool IsListed(const std::vector<std::pair<std::string, std::string>>& files, const std::string& path)
{
    // A linear search by path, ignoring the bytes.
    return std::any_of(files.begin(), files.end(), [&](const auto& file) { return file.first == path; });
}

// Every file below `folder`: path with "/", bytes.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::wstring& folder)
{
    // With the error_code, a missing folder ends the loop at once, so a launcher.kept that was
    // never made reads as empty.
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder, error))
        if (item.is_regular_file())
            files.emplace_back(std::filesystem::relative(item.path(), folder).generic_u8string(),
                               ReadFileBytes(item.path().wstring()));
    // Sorted so it compares equal to a sorted expected list whatever order the directory returns.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST_F(UpdateRunTest, LauncherClearsOnlyItsOwnFilesOutOfTheWayOfALayoutChange)
{
    // In "kept path taken already", launcher.kept/cfg/teclas.ini already exists, so the player's
    // cfg/teclas.ini goes to "cfg/teclas (2).ini" in launcher.kept with its bytes unchanged, and
    // the file already there stays.
    const std::vector<LayoutChange> cases = {
        {"file becomes a folder",
         {{"Brann.exe", "game 1"}, {"dados/fases", "all levels in one file"}},
         {},
         {},
         {},
         {{"Brann.exe", "game 2"}, {"dados/fases/1.dat", "level 1"}, {"dados/fases/2.dat", "level 2"}},
         ""},
        {"folder of two levels becomes a file",
         {{"Brann.exe", "game 1"}, {"dados/vozes/a.ogg", "voice a"}, {"dados/vozes/sub/b.ogg", "voice b"}},
         {},
         {L"dados\\vozes\\sub\\vazia"},
         {},
         {{"Brann.exe", "game 2"}, {"dados/vozes", "all voices in one file"}},
         ""},
        {"folder left half cleared by a killed start",
         {{"dados/vozes/a.ogg", "voice a"}, {"dados/vozes/sub/b.ogg", "voice b"}},
         {},
         {},
         {"dados/vozes/a.ogg"},
         {{"dados/vozes", "all voices in one file"}},
         ""},
        {"player's file where a folder must be",
         {{"Brann.exe", "game 1"}},
         {"dados/fases"},
         {},
         {},
         {{"Brann.exe", "game 2"}, {"dados/fases/1.dat", "level 1"}},
         "",
         {{"dados/fases", "dados/fases"}}},
        {"player's file in a folder that becomes a file",
         {{"dados/vozes/a.ogg", "voice a"}, {"dados/vozes/sub/b.ogg", "voice b"}},
         {"dados/vozes/sub/minhas notas.txt"},
         {},
         {},
         {{"dados/vozes", "all voices in one file"}},
         "",
         {{"dados/vozes/sub/minhas notas.txt", "dados/vozes/sub/minhas notas.txt"}}},
        // The same bytes written again: only the last-write time tells the file was touched.
        {"former file the player rewrote unchanged, where a folder must be",
         {{"Brann.exe", "game 1"}, {"dados/fases", "dados/fases"}},
         {"dados/fases"},
         {},
         {},
         {{"Brann.exe", "game 2"}, {"dados/fases/1.dat", "level 1"}},
         "",
         {{"dados/fases", "dados/fases"}}},
        // The cache is saved only by a good run: a.ogg's record still describes version 1.
        {"folder whose file a failed run replaced becomes a file",
         {{"dados/vozes/a.ogg", "voice a"}, {"dados/vozes/sub/b.ogg", "voice b"}},
         {},
         {},
         {},
         {{"dados/vozes", "all voices in one file"}},
         "",
         {{"dados/vozes/a.ogg", "voice a 2"}},
         {{"dados/vozes/a.ogg", "voice a 2"}, {"zz/never served.dat", "missing"}}},
        {"kept path taken already",
         {{"cfg/teclas.ini", "keys 1"}},
         {"cfg/teclas.ini", "launcher.kept/cfg/teclas.ini"},
         {},
         {},
         {{"cfg/teclas.ini/jogador 1.ini", "keys of player 1"}},
         "",
         {{"cfg/teclas (2).ini", "cfg/teclas.ini"}, {"cfg/teclas.ini", "launcher.kept/cfg/teclas.ini"}}},
        {"nowhere to keep a player's file",
         {{"Brann.exe", "game 1"}},
         {"dados/fases", "launcher.kept"},
         {},
         {},
         {{"Brann.exe", "game 2"}, {"dados/fases/1.dat", "level 1"}},
         "dados/fases/1.dat"},
        // Whichever the launcher wrote would push the other aside at every start.
        {"listed file inside a listed file",
         {{"Brann.exe", "game 1"}}, {}, {}, {},
         {{"Brann.exe", "game 2"}, {"dados/fases/1.dat", "level 1"}, {"dados/fases", "all levels"}},
         "dados/fases/1.dat"},
        {"folders that differ only in letter case",
         {{"Brann.exe", "game 1"}}, {}, {}, {},
         {{"Brann.exe", "game 2"}, {"Dados/a.dat", "a"}, {"dados/b.dat", "b"}},
         "Dados/a.dat"},
        {"download left by a closed window in a folder that becomes a file",
         {{"dados/vozes/a.ogg", "voice a"}, {"dados/vozes/sub/b.ogg", "voice b"}},
         {"dados/vozes/sub/b.ogg.download"},
         {},
         {},
         {{"dados/vozes", "all voices in one file"}},
         ""},
        {"release that drops files",
         {{"Brann.exe", "game 1"}, {"leia-me.txt", "read me"}, {"dados/novo.dat", "new"}, {"dados/velho/a.dat", "a"},
          {"dados/velho/sub/b.dat", "b"}, {"extras/mapa.dat", "map"}, {"cfg/opcoes.ini", "options 1"}},
         {"cfg/opcoes.ini", "dados/velho/a.dat.download"},
         {},
         {},
         {{"Brann.exe", "game 2"}, {"dados/novo.dat", "new"}},
         "",
         {},
         {},
         {"cfg/opcoes.ini"},
         {L"dados\\velho", L"extras"}},
        {"kept folder taken by a file kept earlier",
         {{"cfg/teclas.ini", "keys 1"}},
         {"cfg/teclas.ini", "launcher.kept/cfg"},
         {},
         {},
         {{"cfg/teclas.ini/jogador 1.ini", "keys of player 1"}},
         "",
         {{"cfg", "launcher.kept/cfg"}, {"cfg (2)/teclas.ini", "cfg/teclas.ini"}}},
        {"kept folder a link out of the install folder",
         {{"cfg/teclas.ini", "keys 1"}},
         {"cfg/teclas.ini"},
         {},
         {},
         {{"cfg/teclas.ini/jogador 1.ini", "keys of player 1"}},
         "",
         {{"cfg (2)/teclas.ini", "cfg/teclas.ini"}},
         {},
         {},
         {},
         {"launcher.kept/cfg"}},
    };
    for (const LayoutChange& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh install folder and a separate outside folder per case: links point there, and
        // anything written there is caught at the end.
        TempDirectory folder, outside;
        // Pointed back at the fixture's folder after the loop.
        InstallDirectory = folder.path();
        // A site of its own per version: the server's folders change their layout too.
        std::optional<TestServer> site;
        // emplace destroys any earlier server first; with lastMissing, the last path stays in the
        // manifest but is not served, so the run fails on it.
        const auto serve = [&](const std::vector<std::pair<std::string, std::string>>& files, bool lastMissing) {
            site.emplace();
            std::string manifest;
            for (const auto& [path, bytes] : files) {
                if (!lastMissing || path != files.back().first)
                    site->PutFile(path, bytes);
                manifest += TestServer::ManifestLine(bytes, path);
            }
            site->PutManifest(manifest);
        };
        serve(c.first, false);
        Run();
        // Asserted, so a case whose setup failed stops rather than checking nonsense.
        ASSERT_EQ(recorder.Statuses().back(), L"Atualizado! Boa guerra!" + Credit);
        // A run that installs version-1 changes and then fails, so the saved cache still describes
        // version 1.
        if (!c.interrupted.empty()) {
            serve(c.interrupted, true);
            Run();
            ASSERT_EQ(recorder.Statuses().back(),
                      L"Falha ao baixar um arquivo. Tente de novo.|" + Utf8ToWide(c.interrupted.back().first));
        }
        // Player's files hold their own path as bytes, so a later comparison shows which file
        // ended up where.
        for (const std::string& path : c.writtenFiles) {
            std::filesystem::create_directories(std::filesystem::path(LocalPathFor(path)).parent_path());
            WriteFileBytes(LocalPathFor(path), path);
            ASSERT_EQ(ReadFileBytes(LocalPathFor(path)), path);
        }
        for (const std::string& link : c.links) {
            std::filesystem::create_directories(std::filesystem::path(LocalPathFor(link)).parent_path());
            // A folder link pointing outside the install folder; nothing may be written through
            // it.
            ASSERT_TRUE(MakeFolderLink(LocalPathFor(link), outside.path()));
        }
        for (const std::wstring& empty : c.emptyFolders)
            ASSERT_TRUE(CreateDirectoryW((folder / empty).c_str(), nullptr));
        // Deleted as a killed earlier clearing would have left them.
        for (const std::string& path : c.removedBeforeSecond)
            ASSERT_TRUE(DeleteFileW(LocalPathFor(path).c_str()));

        serve(c.second, false);
        // Reset so only the version-2 run decides it.
        GameAvailable = false;
        Run();
        // The run must fail before requesting failingPath, leave every player's file as written
        // and keep exactly the expected files.
        if (!c.failingPath.empty()) {
            EXPECT_EQ(recorder.Statuses().back(),
                      L"Falha ao baixar um arquivo. Tente de novo.|" + Utf8ToWide(c.failingPath));
            EXPECT_FALSE(GameAvailable);
            for (const std::string& path : c.writtenFiles)
                EXPECT_EQ(ReadFileBytes(LocalPathFor(path)), path);
            EXPECT_EQ(FilesBelow(folder / L"launcher.kept"), c.kept);
            const std::vector<std::string> requested = site->RequestedPaths();
            EXPECT_EQ(std::count(requested.begin(), requested.end(), "/launcher/files/" + c.failingPath), 0);
            // Skips the success checks below, which would not hold after a failure.
            continue;
        }
        EXPECT_EQ(recorder.Statuses().back(), L"Atualizado! Boa guerra!" + Credit);
        for (const auto& [path, bytes] : c.second)
            EXPECT_EQ(ReadFileBytes(LocalPathFor(path)), bytes) << path;
        // The cleared files are forgotten: a later file of their name would not be the launcher's. Those
        // left in place, or gone before the run, stay known.
        const auto in = [](const std::vector<std::string>& paths, const std::string& path) {
            return std::count(paths.begin(), paths.end(), path) != 0;
        };
        // e.g. in "folder left half cleared by a killed start", a.ogg was already gone and stays
        // recorded, while sub/b.ogg was cleared and its record is dropped.
        for (const auto& [path, bytes] : c.first) {
            if (!IsListed(c.second, path)) {
                // A record's path line ends in CRLF, which also keeps a shorter path from matching
                // a longer one's prefix.
                EXPECT_EQ(ReadFileBytes(folder / L"launcher.cache").find(path + "\r\n") != std::string::npos,
                          in(c.untouched, path) || in(c.removedBeforeSecond, path)) << path;
            }
        }

        // A third run must find everything current and ask for the manifest only.
        const size_t requestsBefore = site->RequestedPaths().size();
        Run();
        EXPECT_EQ(recorder.Statuses().back(), L"Tudo atualizado. Boa guerra!" + Credit);
        EXPECT_EQ(site->RequestedPaths().size(), requestsBefore + 1);
        EXPECT_EQ(site->RequestedPaths().back(), "/launcher/manifest.txt");
        // Moved whole, the launcher's own files left out, and never checked or swept since.
        EXPECT_EQ(FilesBelow(folder / L"launcher.kept"), c.kept);
        // Nothing else is left, and nothing was written outside.
        std::vector<std::pair<std::string, std::string>> installed = c.second;
        for (const std::string& path : c.untouched)
            installed.emplace_back(path, path);
        for (const auto& [path, bytes] : c.kept)
            installed.emplace_back("launcher.kept/" + path, bytes);
        installed.emplace_back("launcher.cache", ReadFileBytes(folder / L"launcher.cache"));
        std::sort(installed.begin(), installed.end());
        EXPECT_EQ(FilesBelow(folder.path()), installed);
        for (const std::wstring& gone : c.goneFolders)
            EXPECT_FALSE(FileExists(folder / gone)) << WideToUtf8(gone);
        // Even with a link to it, the outside folder must still be empty.
        EXPECT_EQ(FilesBelow(outside.path()).size(), 0u);
    }
    // Restored so TearDown and later tests see the fixture's folder.
    InstallDirectory = install.path();
}

TEST_F(UpdateRunTest, FileThatAScannerHoldsForAMomentIsWaitedForAndTheRunCompletes)
{
    // Each held file stays locked for 1500 ms, so the run must wait at least that long for it.
    constexpr DWORD ScanMs = 1500;
    const std::string oldGame = "old game", newGame = "new game";
    // Held in turn: the file being replaced, the leftover download to delete, and the cache to
    // rewrite.
    for (const wchar_t* held : {L"Brann.exe", L"Brann.exe.download", L"launcher.cache"}) {
        SCOPED_TRACE(WideToUtf8(held));
        TempDirectory folder;
        InstallDirectory = folder.path();
        server.PutFile("Brann.exe", newGame);
        server.PutManifest(TestServer::ManifestLine(newGame, "Brann.exe"));
        WriteFileBytes(folder / L"Brann.exe", oldGame);
        WriteFileBytes(folder / L"Brann.exe.download", "left by a closed window");
        // Old game, a stale download and an unlisted record, all of which the run must get past.
        WriteFileBytes(folder / L"launcher.cache", "zz-unlisted\r\nkept\r\n");
        // As a real-time scanner holds a file it has just seen: sharing reading only.
        UniqueFile scanner(
            CreateFileW((folder / held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(scanner);
        // Releases the handle from another thread while Run blocks this one.
        std::thread letGo([&] {
            Sleep(ScanMs);
            scanner.Close();
        });
        Run();
        // Joined before the checks and before scanner leaves scope, since the thread uses it.
        letGo.join();
        EXPECT_EQ(recorder.Statuses().back(), L"Atualizado! Boa guerra!" + Credit);
        EXPECT_TRUE(GameAvailable);
        EXPECT_EQ(ReadFileBytes(folder / L"Brann.exe"), newGame);
        EXPECT_FALSE(FileExists(folder / L"Brann.exe.download"));
        // The cache gets the new game's record and keeps the unlisted one.
        EXPECT_EQ(ReadFileBytes(folder / L"launcher.cache"),
                  "Brann.exe\r\n" + Record("Brann.exe", newGame) + "\r\nzz-unlisted\r\nkept\r\n");
        // Reset so the next held file's run alone sets it.
        GameAvailable = false;
    }
    // Restored so TearDown and later tests see the fixture's folder.
    InstallDirectory = install.path();
}
