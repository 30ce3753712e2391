#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ManifestEntry {
    std::string hash;  // as written; compared with a hex digest ignoring letter case
    uint64_t size = 0;
    std::string path;  // UTF-8, relative to the install directory, "/" between parts
};

// One entry per record line, in line order; lines that give no entry are passed over. A UTF-8
// byte-order mark at the very start is dropped.
std::vector<ManifestEntry> ParseManifest(const std::string& text);

// The listed paths that Windows would take for another listed path or one of its folders: a name that
// is a file and also a folder ("a" with "a/b"), names that differ only in ASCII case or separator
// ("Maps/x" with "maps/y", "A.txt" with "a.txt"), a path listed twice. Every path on either side is in
// the result: writing one would push the other aside at every start.
std::set<std::string> ClashingPaths(const std::vector<ManifestEntry>& entries);
