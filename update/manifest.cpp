#include "update/manifest.h"

#include <cstdint>
#include <map>
#include <string_view>

namespace {

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr uint64_t LargestSize = UINT64_MAX;

// The blanks a C++ stream skips between fields.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SkipBlanks(std::string_view line, size_t& at)
{
    while (at < line.size() && IsBlank(line[at]))
        ++at;
}

// Decimal digits after an optional "+"; false without a digit or above 2^64 - 1. A "-" is refused:
// a byte count has no sign, and unsigned extraction would wrap "-1" to 2^64 - 1.
bool ScanSize(std::string_view line, size_t& at, uint64_t& size)
{
    if (at < line.size() && line[at] == '+')
        ++at;
    const size_t first = at;
    size = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(line[at] - '0');
        if (size > (LargestSize - digit) / 10)
            return false;
        size = size * 10 + digit;
    }
    return at > first;
}

// Digest, size, then the rest of the line as the path (one separating blank removed).
bool ParseRecord(std::string_view line, ManifestEntry& entry)
{
    size_t at = 0;
    SkipBlanks(line, at);
    const size_t hashStart = at;
    while (at < line.size() && !IsBlank(line[at]))
        ++at;
    if (at == hashStart)
        return false;
    entry.hash = std::string(line.substr(hashStart, at - hashStart));
    SkipBlanks(line, at);
    if (!ScanSize(line, at, entry.size) || at == line.size())
        return false;
    entry.path = std::string(line.substr(at));
    if (entry.path[0] == ' ')
        entry.path.erase(0, 1);
    return !entry.path.empty();
}

// The key under which Windows names are one: A to Z lowered, "\" read as "/".
std::string FoldedName(std::string name)
{
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '\\')
            c = '/';
    }
    return name;
}

// One name as the manifest uses it: as each path and each folder on the way to it.
struct NameUse {
    std::set<std::string> spellings;
    int files = 0;
    bool folder = false;
    std::vector<const std::string*> paths;  // the listed paths that hold it
};

}  // namespace

std::set<std::string> ClashingPaths(const std::vector<ManifestEntry>& entries)
{
    std::map<std::string, NameUse> uses;
    for (const ManifestEntry& entry : entries) {
        for (size_t end = entry.path.find_first_of("/\\");; end = entry.path.find_first_of("/\\", end + 1)) {
            const std::string name = entry.path.substr(0, end);
            NameUse& use = uses[FoldedName(name)];
            use.spellings.insert(name);
            use.paths.push_back(&entry.path);
            if (end == std::string::npos) {
                ++use.files;
                break;
            }
            use.folder = true;
        }
    }
    std::set<std::string> clashing;
    for (const auto& [folded, use] : uses)
        if (use.spellings.size() > 1 || use.files > 1 || (use.files > 0 && use.folder))
            for (const std::string* path : use.paths)
                clashing.insert(*path);
    return clashing;
}

std::vector<ManifestEntry> ParseManifest(const std::string& text)
{
    std::vector<ManifestEntry> entries;
    // Editors on Windows often save UTF-8 with a byte-order mark; it is not part of the first record.
    size_t start = text.compare(0, ByteOrderMark.size(), ByteOrderMark) == 0 ? ByteOrderMark.size() : 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - start;
        if (length > 0 && text[start + length - 1] == '\r')
            --length;
        if (length > 0 && text[start] != '#') {
            ManifestEntry entry;
            if (ParseRecord(std::string_view(text).substr(start, length), entry))
                entries.push_back(std::move(entry));
        }
        start = end + 1;
    }
    return entries;
}
