// SPDX-License-Identifier: MIT
#include "canopen/eds.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <span>
#include <unordered_map>

#include "canopen/text.h"

namespace velk::canopen {
namespace {

// Views into the text being read: a reader holds no copy of the file.
struct Key {
    std::string_view name;
    std::string_view value;  // trimmed, comment and all
    std::uint64_t line = 0;
};

// The keys of all sections stand in one list, each section's together.
struct Section {
    std::string_view name;  // as written
    std::uint64_t line = 0;
    // A position in Reader's `keys`, not a pointer, because that vector moves while it grows.
    std::size_t firstKey = 0, keyCount = 0;  // first of each name only
};

// Changes ASCII letters alone, whatever the locale; bytes of UTF-8 characters pass unchanged.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// For the keys of the section being read: is this name there already?
struct CaseInsensitiveHash {
    // Letters are lowered before hashing, since names that CaseInsensitiveEqual holds equal must
    // have the same hash: "NodeID" and "nodeid" have to meet in one bucket.
    std::size_t operator()(std::string_view text) const {
        // FNV-1a in 64 bits, folded to the width of size_t on 32-bit hosts.
        std::uint64_t h = 14695981039346656037ull;
        for (char c : text) h = (h ^ static_cast<unsigned char>(lowered(c))) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};
struct CaseInsensitiveEqual {
    bool operator()(std::string_view a, std::string_view b) const { return equalsIgnoringCase(a, b); }
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isHexText(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isHexDigit(c)) return false;
    return true;
}
// Needs text that isHexText has accepted; other characters give a meaningless number. Setting bit
// 0x20 lowers a letter, so "1A" is 1 * 16 + 10 = 26.
unsigned hexValue(std::string_view text) {
    unsigned v = 0;
    for (char c : text) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

// Warnings quote what the file says; a line of binary garbage need not be
// quoted whole. A cut falls between UTF-8 characters, not inside one.
std::string shown(std::string_view text) {
    constexpr std::size_t most = 60;
    std::size_t cut = std::min(text.size(), most);
    if (cut < text.size())
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out = "'";
    // Control bytes become '?', so that a tab or an escape from the file does not reach the
    // warning.
    for (char c : text.substr(0, cut)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (cut < text.size()) out += "...";
    return out + "'";
}

// Gives the form in which object sections are named: 0x1018 becomes "1018". Lookups ignore case,
// so a section [60ff] is found by "60FF".
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

// A number ends at the first ';': no number holds one.
std::string_view numberText(std::string_view value) {
    // Without a semicolon the position is npos, and substr then gives the whole value.
    const auto semicolon = value.find(';');
    return trim(value.substr(0, semicolon));
}

// Text keeps a ';' unless white space stands before it (or it starts the
// value), which is how people write a comment after a value.
std::string_view textText(std::string_view value) {
    // "a;b ;note" gives "a;b": the first ';' follows a letter and stays, the second follows a
    // space and ends the text.
    for (std::size_t i = 0; i < value.size(); ++i)
        if (value[i] == ';' && (i == 0 || isSpace(value[i - 1]))) return trim(value.substr(0, i));
    return value;
}

// "0x10UL" and "5LL" as C headers write them; U and L are no hex digits, so
// nothing of a number is lost.
std::string_view withoutSuffix(std::string_view text) {
    // One character is kept whatever it is, so a value of just "U" stays and is refused as a
    // number instead of becoming empty.
    std::size_t end = text.size();
    while (end > 1 && (text[end - 1] == 'u' || text[end - 1] == 'U' || text[end - 1] == 'l' || text[end - 1] == 'L'))
        --end;
    return text.substr(0, end);
}

// Takes off the comment, then the suffix, and then parses: "0x10UL ; note" is read as 0x10. False
// for a number above `max` as well as for no number.
bool readUnsigned(std::string_view value, unsigned long long max, unsigned long long *out) {
    return parseNumber(withoutSuffix(numberText(value)), max, out);
}

bool isTextType(DataType type) {
    const auto kind = dataTypeInfo(type).kind;
    return kind == TypeKind::visibleString || kind == TypeKind::unicodeString;
}

// BOOLEAN and the TIME types count as numbers here: they may have limits, and an empty value of
// theirs reads as 0.
bool isNumberType(DataType type) {
    const auto kind = dataTypeInfo(type).kind;
    return kind == TypeKind::signedInteger || kind == TypeKind::unsignedInteger || kind == TypeKind::real ||
           kind == TypeKind::boolean || kind == TypeKind::time;
}

bool accessOf(std::string_view text, AccessType *access) {
    static constexpr struct {
        const char *name;
        AccessType access;
    } names[] = {{"ro", AccessType::ro},   {"wo", AccessType::wo},   {"rw", AccessType::rw},
                 {"rwr", AccessType::rwr}, {"rww", AccessType::rww}, {"const", AccessType::constant}};
    for (const auto &n : names)
        if (equalsIgnoringCase(text, n.name)) {
            *access = n.access;
            return true;
        }
    return false;
}

// The warnings about ObjectType spell out this same set, 0, 2 and 5 to 9; the two must change
// together.
bool isObjectCode(unsigned long long code) { return code == 0 || code == 2 || (code >= 5 && code <= 9); }

// A key listed here merely draws no warning; what is done with it is decided in readEntry,
// readObject and readSubs. A new key needs both places.
constexpr const char *entryKeys[] = {"ParameterName",  "ObjectType",    "DataType",   "AccessType", "DefaultValue",
                                     "ParameterValue", "LowLimit",      "HighLimit",  "PDOMapping", "ObjFlags",
                                     "SubNumber",      "CompactSubObj", "Denotation", "UploadFile", "DownloadFile",
                                     "Factor",         "Unit"};

// RPDO and TPDO mapping records: sub-indices 1..N alike, so some DCFs give
// them with CompactSubObj as if they were ARRAYs.
bool isPdoMappingIndex(std::uint16_t index) {
    return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF);
}

// How the sub-index sections of a compact ARRAY are named.
enum class Aux { sub, name, value, denotation };

// How an entry's bytes are to be read. `undefined` changes no value; it lets checkValue explain
// why a plain number was refused as hex bytes.
struct TypeChoice {
    DataType type = DataType::domain;
    bool undefined = false;  // a type number the file does not define, read as DOMAIN
};

std::string str(std::string_view text) { return std::string(text); }

// Turns the text of one file into a DataSheet: it splits the text into sections and keys, indexes
// them, and then reads objects through the indexes. Sections and keys are views, so the text must
// live until read() returns. read() moves the sheet out, so one Reader serves one text.
class Reader {
public:
    explicit Reader(std::string_view fileName) { sheet.fileName = fileName; }

    DataSheet read(std::string_view text) {
        lex(text);
        // find() searches the order made here, so this must come after lex() and before the first
        // lookup of a key.
        sortKeys();
        // Stores pointers into `sections`, which is possible now because lex() has added the last
        // one.
        groupAuxSections();
        // Sets checkNodeId, which the objects' values are checked with, so it has to run before
        // they are read.
        readInfo();
        for (const auto &s : sections) readObjectSection(s);
        checkLists();
        if (sheet.objects.empty())
            warn(0, [] { return "no object could be read; the data sheet describes no objects"; });
        log.finish(sheet.fileName);
        return std::move(sheet);
    }

private:
    DataSheet sheet;
    // Declared after `sheet`, because members are built in this order and the log is given the
    // sheet's own list.
    WarningLog log{sheet.warnings};
    std::vector<Section> sections;
    std::vector<Key> keys;
    // Each section's stretch of `keys` in name order, for lookups that do
    // not grow with the section.
    std::vector<std::size_t> keysByName;
    // Lookups by name and by object, so that a file of many sections does
    // not take time by the square of their number.
    std::map<std::string_view, std::size_t, CaseInsensitiveLess> byName;
    // Sub-index sections by object, kind and sub-index. Name, Value and Denotation sections have
    // no sub-index of their own and stand under 0.
    std::map<std::pair<std::uint16_t, Aux>, std::map<std::uint8_t, const Section *>> auxByObject;
    // Takes the place of $NODEID while values are checked; 1 unless the file itself gives a valid
    // node id.
    std::uint8_t checkNodeId = 1;

    // `text` is called only for a warning that is kept: a file of millions
    // of bad lines costs a count for most of them.
    template <class Text>
    void warn(std::uint64_t line, const Text &text) {
        if (!log.keeping()) {
            log.count();
            return;
        }
        // A line of 0 is given by warnings that belong to no single line.
        log.add(line, sheet.fileName + ":" + std::to_string(line) + ": " + text());
    }

    const Section *section(std::string_view name) const {
        const auto it = byName.find(name);
        return it == byName.end() ? nullptr : &sections[it->second];
    }

    std::span<const Key> keysOf(const Section &s) const { return {keys.data() + s.firstKey, s.keyCount}; }

    // Binary search in the section's stretch of keysByName; the name is matched without regard to
    // case. Null when the section lacks the key.
    const Key *find(const Section &s, std::string_view name) const {
        const auto begin = keysByName.begin() + static_cast<std::ptrdiff_t>(s.firstKey);
        const auto end = begin + static_cast<std::ptrdiff_t>(s.keyCount);
        const CaseInsensitiveLess less;
        const auto at = std::lower_bound(begin, end, name,
                                         [&](std::size_t k, std::string_view n) { return less(keys[k].name, n); });
        // lower_bound stops at the first name not below the wanted one, which may be a different,
        // later name, hence the second look.
        return at != end && equalsIgnoringCase(keys[*at].name, name) ? &keys[*at] : nullptr;
    }

    void sortKeys() {
        // Sorts positions and leaves `keys` as it is, so that keysOf() still walks a section in
        // the order of the file, which the warnings follow.
        keysByName.resize(keys.size());
        std::iota(keysByName.begin(), keysByName.end(), std::size_t{0});
        const CaseInsensitiveLess less;
        for (const auto &s : sections) {
            const auto begin = keysByName.begin() + static_cast<std::ptrdiff_t>(s.firstKey);
            std::sort(begin, begin + static_cast<std::ptrdiff_t>(s.keyCount),
                      [&](std::size_t a, std::size_t b) { return less(keys[a].name, keys[b].name); });
        }
    }

    void groupAuxSections() {
        for (const auto &s : sections) {
            std::uint16_t index = 0;
            Aux aux{};
            std::uint8_t sub = 0;
            if (!auxSection(s.name, &index, &aux, &sub)) continue;
            // emplace keeps what is there: [1018sub1] and [1018sub01] are two section names but
            // one sub-index, and the earlier one stays.
            const auto placed = auxByObject[{index, aux}].emplace(sub, &s);
            if (!placed.second)
                warn(s.line, [&] {
                    return "[" + str(s.name) + "] is the same sub-index as [" + str(placed.first->second->name) +
                           "]; the first serves";
                });
        }
    }

    // Goes through the text once, line by line, filling `sections` and `keys`. A bad line is
    // warned about and dropped, and reading goes on, so one mistake does not cost the rest of the
    // file.
    void lex(std::string_view text) {
        // A UTF-8 byte order mark would otherwise stand before the first '[' and hide that
        // section.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        std::uint64_t lineNumber = 0;
        bool skipping = false;  // inside a section left out
        // The keys of the section being read, each with its line.
        std::unordered_map<std::string_view, std::uint64_t, CaseInsensitiveHash, CaseInsensitiveEqual> current;
        while (!text.empty()) {
            std::size_t end = 0;
            while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
            const std::string_view line = trim(text.substr(0, end));
            // CR LF counts as one line end, a lone CR or LF as one too, so warnings give the right
            // line for each style. At the end of the text there is nothing to skip.
            if (end < text.size()) end += text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
            text.remove_prefix(end);
            ++lineNumber;
            if (line.empty() || line.front() == ';' || line.front() == '#') continue;
            if (line.front() == '[') {
                // A section that was refused also takes its keys with it: `skipping` holds until a
                // later header opens properly. Without it they would join the section before.
                skipping = !openSection(line, lineNumber);
                // Cleared by a new map, not clear(): clear() goes over every
                // bucket of the largest section so far, for every section.
                if (!skipping && !current.empty()) current = decltype(current)();
                continue;
            }
            if (skipping) continue;
            // The first '=' divides key from value, so a value may hold more of them: "a=b=c" is
            // key "a" with "b=c".
            const auto equals = line.find('=');
            if (equals == std::string_view::npos) {
                warn(lineNumber, [&] { return shown(line) + " is neither [section] nor key=value; it is left out"; });
                continue;
            }
            if (sections.empty()) {
                warn(lineNumber, [&] { return shown(line) + " stands before any [section]; it is left out"; });
                continue;
            }
            const std::string_view key = trim(line.substr(0, equals));
            Section &s = sections.back();
            if (key.empty()) {
                warn(lineNumber,
                     [&] { return "[" + str(s.name) + "] " + shown(line) + " has no key; it is left out"; });
                continue;
            }
            // Names differing in case alone count as the same key. The map remembers where the
            // first one stood for the warning.
            if (const auto first = current.emplace(key, lineNumber); !first.second) {
                warn(lineNumber, [&] {
                    return "[" + str(s.name) + "] " + str(key) + " appears again (first at line " +
                           std::to_string(first.first->second) + "); the first serves";
                });
                continue;
            }
            keys.push_back({key, trim(line.substr(equals + 1)), lineNumber});
            // The new key went to the end of `keys` and `s` is the last section opened, so its
            // keys lie together as firstKey and keyCount require.
            ++s.keyCount;
        }
    }

    // False when the keys that follow are to be left out.
    bool openSection(std::string_view line, std::uint64_t lineNumber) {
        const auto close = line.find(']');
        if (close == std::string_view::npos) {
            warn(lineNumber, [&] { return shown(line) + " has no closing ']'; the section is left out"; });
            return false;
        }
        // A comment after the bracket is accepted silently; other text is reported, yet the
        // section is still opened.
        const std::string_view rest = trim(line.substr(close + 1));
        if (!rest.empty() && rest.front() != ';')
            warn(lineNumber, [&] { return shown(rest) + " after the section name is ignored"; });
        const std::string_view name = trim(line.substr(1, close - 1));
        if (name.empty()) {
            warn(lineNumber, [] { return "a section without a name is left out"; });
            return false;
        }
        // A repeated section is left out whole, not merged: its keys would no longer lie beside
        // those of the first.
        if (const Section *first = section(name)) {
            warn(lineNumber, [&] {
                return "[" + str(name) + "] appears again (first at line " + std::to_string(first->line) +
                       "); the first serves";
            });
            return false;
        }
        // The size before push_back is the position the new section is about to get.
        byName.emplace(name, sections.size());
        sections.push_back({name, lineNumber, keys.size(), 0});
        return true;
    }

    // Keeps a section's keys as text, without comments. A missing section adds nothing and draws
    // no warning.
    void readKeyValues(const char *name, KeyValues *out) {
        if (const Section *s = section(name))
            for (const auto &k : keysOf(*s)) out->emplace(str(k.name), str(textText(k.value)));
    }

    void readInfo() {
        readKeyValues("FileInfo", &sheet.fileInfo);
        readKeyValues("DeviceInfo", &sheet.deviceInfo);
        // The common spelling of the section has one m; some tools write two.
        readKeyValues("DeviceComissioning", &sheet.deviceCommissioning);
        readKeyValues("DeviceCommissioning", &sheet.deviceCommissioning);
        if (auto node = sheet.deviceCommissioning.find("NodeID"); node != sheet.deviceCommissioning.end()) {
            unsigned long long id = 0;
            // Node ids are 1..127, so a 0 is refused although it reads as a number. With a refused
            // id, checkNodeId stays 1 and values are still checked.
            if (readUnsigned(node->second, 127, &id) && id >= 1)
                checkNodeId = sheet.dcfNodeId = static_cast<std::uint8_t>(id);
            else
                warn(0, [&] { return "[DeviceComissioning] NodeID " + shown(node->second) + " is not 1..127"; });
        }
        if (const Section *s = section("DummyUsage")) {
            for (const auto &k : keysOf(*s)) {
                unsigned long long used = 0;
                // substr throws when it starts beyond the end, so a name of five characters or
                // fewer is taken whole here; the length test below refuses it.
                const std::string_view type = k.name.substr(k.name.size() > 5 ? 5 : 0);
                // Nine characters are "Dummy" and four hex digits: "Dummy0005=1" puts type 5 into
                // the set.
                if (k.name.size() != 9 || !equalsIgnoringCase(k.name.substr(0, 5), "Dummy") || !isHexText(type) ||
                    !readUnsigned(k.value, 1, &used)) {
                    warn(k.line, [&] {
                        return "[DummyUsage] " + shown(str(k.name) + "=" + str(k.value)) +
                               " is not Dummy000X=0 or 1; it is left out";
                    });
                    continue;
                }
                // A 0 is a valid answer but adds nothing; a type missing from the set is one that
                // may not be used.
                if (used) sheet.dummyUsage.insert(static_cast<std::uint16_t>(hexValue(type)));
            }
        }
        readList("MandatoryObjects", &sheet.mandatoryObjects);
        readList("OptionalObjects", &sheet.optionalObjects);
        readList("ManufacturerObjects", &sheet.manufacturerObjects);
    }

    // Reads a numbered list of object indices. The result follows the numbers, not the file:
    // "2=0x1018" before "1=0x1000" gives 0x1000, 0x1018.
    void readList(const char *name, std::vector<std::uint16_t> *list) {
        const Section *s = section(name);
        if (!s) return;
        const std::string label = std::string("[") + name + "] ";
        // By number, each with the key that gave it: "1" and "0x01" are one
        // number, and the first of them serves.
        std::map<unsigned long long, std::pair<std::uint16_t, const Key *>> byNumber;
        unsigned long long count = 0;
        const Key *supported = find(*s, "SupportedObjects");
        if (supported && !readUnsigned(supported->value, 0xFFFF, &count)) {
            warn(supported->line,
                 [&] { return label + "SupportedObjects " + shown(supported->value) + " is not a number"; });
            // Forgets the key, so that no count is compared with the list below.
            supported = nullptr;
        }
        for (const auto &k : keysOf(*s)) {
            // The name is compared as well because `supported` may have been set to null above;
            // the key would then be reported a second time as a bad list entry.
            if (&k == supported || equalsIgnoringCase(k.name, "SupportedObjects")) continue;
            unsigned long long number = 0, index = 0;
            if (!parseNumber(k.name, 0xFFFF, &number) || !readUnsigned(k.value, 0xFFFF, &index)) {
                warn(k.line, [&] {
                    return label + shown(str(k.name) + "=" + str(k.value)) + " is not N=index; it is left out";
                });
                continue;
            }
            const auto placed = byNumber.emplace(number, std::make_pair(static_cast<std::uint16_t>(index), &k));
            if (!placed.second)
                warn(k.line, [&] {
                    return label + shown(k.name) + " is number " + std::to_string(number) + " again (first at line " +
                           std::to_string(placed.first->second.second->line) + "); the first serves";
                });
        }
        for (const auto &[number, listed] : byNumber) list->push_back(listed.first);
        // Compares with the entries that were read, so a line dropped above also shows up as a
        // wrong count.
        if (supported && count != list->size())
            warn(supported->line, [&] {
                return label + "SupportedObjects=" + std::to_string(count) + " but " + std::to_string(list->size()) +
                       " objects are listed";
            });
    }

    // An index that a list names without a section for it is a warning and stays in the list.
    void checkLists() {
        auto check = [&](const char *name, const std::vector<std::uint16_t> &list) {
            for (auto index : list)
                if (!section(hex4(index)))
                    warn(section(name)->line, [&] {
                        return std::string("[") + name + "] lists 0x" + hex4(index) + ", which has no section";
                    });
        };
        check("MandatoryObjects", sheet.mandatoryObjects);
        check("OptionalObjects", sheet.optionalObjects);
        check("ManufacturerObjects", sheet.manufacturerObjects);
    }

    // "1018sub2" -> sub, "1003Name" -> name, …; the index and sub-index in hex.
    static bool auxSection(std::string_view name, std::uint16_t *index, Aux *aux, std::uint8_t *sub) {
        // Four hex digits must be followed by something; exactly four are the name of the object
        // itself.
        if (name.size() < 5 || !isHexText(name.substr(0, 4))) return false;
        *index = static_cast<std::uint16_t>(hexValue(name.substr(0, 4)));
        const std::string_view rest = name.substr(4);
        // "sub" takes one or two hex digits, so "1018subA" is sub-index 10 and "1018sub100" is no
        // sub-index section.
        if (rest.size() > 3 && rest.size() <= 5 && equalsIgnoringCase(rest.substr(0, 3), "sub") &&
            isHexText(rest.substr(3))) {
            *aux = Aux::sub;
            *sub = static_cast<std::uint8_t>(hexValue(rest.substr(3)));
            return true;
        }
        // These three kinds leave `sub` as it was; callers set it to 0 beforehand.
        if (equalsIgnoringCase(rest, "Name"))
            *aux = Aux::name;
        else if (equalsIgnoringCase(rest, "Value"))
            *aux = Aux::value;
        else if (equalsIgnoringCase(rest, "Denotation"))
            *aux = Aux::denotation;
        else
            return false;
        return true;
    }

    // Sections that give values the sheet does not hold: counted, so that
    // a user applying the file learns it did not all serve.
    void leftOut(std::size_t count = 1) { sheet.entriesLeftOut += count; }

    void readObjectSection(const Section &s) {
        const std::string_view name = s.name;
        // Four hex digits name an object: [1018] is 0x1018. The other sections are either read
        // along with their object or belong to the file as a whole.
        if (name.size() == 4 && isHexText(name)) {
            readObject(s, static_cast<std::uint16_t>(hexValue(name)));
            return;
        }
        std::uint16_t index = 0;
        Aux aux{};
        std::uint8_t sub = 0;
        if (auxSection(name, &index, &aux, &sub)) {
            const Section *object = section(hex4(index));
            if (!object) {
                warn(s.line, [&] {
                    return "[" + str(s.name) + "] has no object section [" + hex4(index) + "]; it is left out";
                });
                // A Name or Denotation section holds no value, so losing one is not counted.
                if (aux == Aux::sub || aux == Aux::value) leftOut();
            }
            return;  // read with its object
        }
        // Warns of names such as [1018foo] that begin like an object. A name such as [FileInfo]
        // does not start with four hex digits and passes in silence.
        if (name.size() >= 4 && isHexText(name.substr(0, 4)))
            warn(s.line,
                 [&] { return "[" + str(s.name) + "] is not a section name this reader knows; it is left out"; });
    }

    // The section's sub-index sections, in sub-index order.
    std::map<std::uint8_t, const Section *> subSections(std::uint16_t index, Aux wanted) const {
        const auto it = auxByObject.find({index, wanted});
        return it == auxByObject.end() ? std::map<std::uint8_t, const Section *>{} : it->second;
    }

    // For the kinds that exist once per object, whose one section stands under 0. Null when the
    // object has none.
    const Section *auxOf(std::uint16_t index, Aux wanted) const {
        const auto subs = subSections(index, wanted);
        return subs.empty() ? nullptr : subs.begin()->second;
    }

    // A warning only: the section is read all the same, as if the unknown key were not there.
    void warnUnknownKeys(const Section &s) {
        for (const auto &k : keysOf(s)) {
            bool known = false;
            for (const char *name : entryKeys) known = known || equalsIgnoringCase(k.name, name);
            if (!known)
                warn(k.line,
                     [&] { return "[" + str(s.name) + "] key " + shown(k.name) + " is unknown; it is ignored"; });
        }
    }

    // The basic type values of `number` are read as; nullopt (with a
    // warning) for a number that names no type at all.
    std::optional<TypeChoice> typeOf(std::uint16_t number, const std::string &label, std::uint64_t line) {
        // Looks in three places: the table of basic types, then a section of the file that defines
        // the type under its own number, and last the number's range.
        if (const DataTypeInfo *info = dataTypeInfo(number)) return TypeChoice{info->type, false};
        if (const Section *def = section(hex4(number))) {
            unsigned long long code = 0, basic = 0;
            const Key *type = find(*def, "ObjectType");
            const Key *value = find(*def, "DefaultValue");
            if (type && readUnsigned(type->value, 0xFF, &code)) {
                if (code == static_cast<unsigned>(ObjectCode::defStruct)) return TypeChoice{DataType::domain, false};
                // A defType section gives the basic type's number as its DefaultValue. If that is
                // missing or unknown, the number's range decides below, as for a type the file
                // does not define.
                if (code == static_cast<unsigned>(ObjectCode::defType) && value &&
                    readUnsigned(value->value, 0xFFFF, &basic) && dataTypeInfo(static_cast<std::uint16_t>(basic)))
                    return TypeChoice{dataTypeInfo(static_cast<std::uint16_t>(basic))->type, false};
            }
        }
        // 0x20 and up are structures and the types of profiles and makers,
        // whose bytes are the device's business.
        if (number >= 0x20) return TypeChoice{DataType::domain, true};
        // Numbers below 0x20 that reach this point are neither in the table nor usably defined in
        // the file, so there is no way to read the bytes.
        warn(line, [&] { return label + "DataType 0x" + hex4(number) + " is no data type; the entry is left out"; });
        return std::nullopt;
    }

    bool checkValue(const Entry &e, const TypeChoice &type, const char *key, const std::string &value,
                    const std::string &label, std::uint64_t line) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        // The bytes are thrown away: this is a trial. The entry keeps the text, because $NODEID in
        // it has to be worked out again for the node it is used with.
        if (dataSheetValue(e.basicType, value, checkNodeId, &bytes, &error)) return true;
        warn(line, [&] {
            std::string why = label + key + " " + error;
            if (type.undefined)
                why += " (DataType 0x" + hex4(e.dataType) + " is not defined in the file, so it reads as DOMAIN)";
            return why + "; the entry is left out";
        });
        return false;
    }

    // The entry a VAR section or a sub-index section describes; nullopt
    // (with a warning) when it does not read.
    std::optional<Entry> readEntry(const Section &s, std::uint16_t index, std::uint8_t sub, ObjectCode code) {
        const std::string label = "[" + str(s.name) + "] ";
        // Returns nullopt so that readEntry can warn and leave in one statement. The warning
        // points at the key if there is one, else at the section. Callers of readEntry count the
        // loss, so it is not counted here.
        auto leaveOut = [&](const Key *k, const auto &why) {
            warn(k ? k->line : s.line, [&] { return label + why() + "; the entry is left out"; });
            return std::nullopt;
        };
        Entry e;
        e.index = index;
        e.subIndex = sub;
        e.objectType = code;
        e.line = s.line;
        const Key *name = find(s, "ParameterName");
        if (!name) return leaveOut(nullptr, [] { return "has no ParameterName"; });
        e.name = textText(name->value);

        const Key *type = find(s, "DataType");
        // Stays in force for a domain object without a DataType, the one case in which the key may
        // be missing.
        unsigned long long number = static_cast<unsigned>(DataType::domain);
        if (!type && code != ObjectCode::domain) return leaveOut(nullptr, [] { return "has no DataType"; });
        if (type && !readUnsigned(type->value, 0xFFFF, &number))
            return leaveOut(type, [&] { return "DataType " + shown(type->value) + " is not a number"; });
        e.dataType = static_cast<std::uint16_t>(number);
        const auto choice = typeOf(e.dataType, label, type ? type->line : s.line);
        // typeOf has already warned, so nothing is added here.
        if (!choice) return std::nullopt;
        e.basicType = choice->type;

        const Key *access = find(s, "AccessType");
        if (!access) return leaveOut(nullptr, [] { return "has no AccessType"; });
        if (!accessOf(numberText(access->value), &e.access))
            return leaveOut(
                access, [&] { return "AccessType " + shown(access->value) + " is not ro, wo, rw, rwr, rww or const"; });

        // Where a comment starts depends on the type: in a string "a;b" is all value, in a number
        // the first ';' ends it.
        auto value = [&](const Key *k) {
            return std::string(isTextType(e.basicType) ? textText(k->value) : numberText(k->value));
        };
        if (const Key *k = find(s, "DefaultValue")) {
            e.defaultValue = value(k);
            // A value that does not read costs the whole entry, so entries in the sheet have
            // encoded at least once. An empty number passes, as dataSheetValue takes it for 0.
            if (!checkValue(e, *choice, "DefaultValue", e.defaultValue, label, k->line)) return std::nullopt;
        }
        if (const Key *k = find(s, "ParameterValue")) {
            e.parameterValue = value(k);
            if (!checkValue(e, *choice, "ParameterValue", *e.parameterValue, label, k->line)) return std::nullopt;
        }
        for (const char *key : {"LowLimit", "HighLimit"}) {
            const Key *k = find(s, key);
            if (!k) continue;
            // Limits on strings or raw bytes could not be compared with anything; they are dropped
            // and the entry stays.
            if (!isNumberType(e.basicType)) {
                warn(k->line,
                     [&] { return label + key + " is ignored: " + dataTypeInfo(e.basicType).name + " is no number"; });
                continue;
            }
            // Unlike a limit on the wrong type, a limit that does not read takes the entry with
            // it.
            if (!checkValue(e, *choice, key, value(k), label, k->line)) return std::nullopt;
            (key[0] == 'L' ? e.lowLimit : e.highLimit) = value(k);
        }
        unsigned long long flag = 0;
        if (const Key *k = find(s, "PDOMapping")) {
            if (!readUnsigned(k->value, 1, &flag))
                return leaveOut(k, [&] { return "PDOMapping " + shown(k->value) + " is not 0 or 1"; });
            e.pdoMapping = flag != 0;
        }
        if (const Key *k = find(s, "ObjFlags")) {
            if (!readUnsigned(k->value, 0xFFFFFFFF, &flag))
                return leaveOut(k, [&] { return "ObjFlags " + shown(k->value) + " is not a number"; });
            e.objFlags = static_cast<std::uint32_t>(flag);
        }
        if (const Key *k = find(s, "Factor")) {
            std::vector<std::uint8_t> bytes;
            // Goes through the REAL64 codec for its checks, so "inf", "nan" and text with
            // something after the number are refused. A bad factor is ignored and the entry kept.
            const auto factor = encodeValue(DataType::real64, numberText(k->value), &bytes, nullptr)
                                    ? numberOf(DataType::real64, bytes)
                                    : std::nullopt;
            if (factor)
                e.factor = factor->d;
            else
                warn(k->line, [&] { return label + "Factor " + shown(k->value) + " is not a number; it is ignored"; });
        }
        if (const Key *k = find(s, "Unit")) e.unit = std::string(textText(k->value));
        // Comes last because it compares the value with both limits, which must be set by now.
        checkLimits(e, label, s.line);
        return e;
    }

    // Reports limits in the wrong order and a value outside them. Both are warnings, and the entry
    // is kept as the file has it.
    void checkLimits(const Entry &e, const std::string &label, std::uint64_t line) {
        const auto low = entryLowLimit(e, checkNodeId), high = entryHighLimit(e, checkNodeId);
        if (low && high && compare(*low, *high) > 0) warn(line, [&] { return label + "LowLimit is above HighLimit"; });
        std::vector<std::uint8_t> bytes;
        // Checks the value that would serve: ParameterValue where there is one, else DefaultValue.
        if (!entryValue(e, checkNodeId, &bytes, nullptr)) return;
        const auto v = numberOf(e.basicType, bytes);
        // The limits themselves are allowed values. A missing limit is skipped, so one alone is
        // enough for a check.
        if (v && ((low && compare(*v, *low) < 0) || (high && compare(*v, *high) > 0)))
            warn(line, [&] {
                return label + "the value " + formatValue(e.basicType, bytes) + " lies outside LowLimit..HighLimit";
            });
    }

    // Reads the object's own keys, then its entries in the way its ObjectType asks for, and adds
    // it to the sheet at the very end. An early return therefore leaves no half-read object
    // behind.
    void readObject(const Section &s, std::uint16_t index) {
        const std::string label = "[" + str(s.name) + "] ";
        warnUnknownKeys(s);
        Object o;
        o.index = index;
        o.line = s.line;
        // An object without an ObjectType is taken for a VAR.
        unsigned long long number = static_cast<unsigned>(ObjectCode::var);
        if (const Key *k = find(s, "ObjectType");
            k && (!readUnsigned(k->value, 0xFF, &number) || !isObjectCode(number))) {
            warn(k->line, [&] {
                return label + "ObjectType " + shown(k->value) +
                       " is not 0, 2, 5, 6, 7, 8 or 9; the object is left out";
            });
            leftOut();
            return;
        }
        o.objectType = static_cast<ObjectCode>(number);
        const Key *name = find(s, "ParameterName");
        if (!name) {
            warn(s.line, [&] { return label + "has no ParameterName; the object is left out"; });
            leftOut();
            return;
        }
        o.name = textText(name->value);
        if (const Key *k = find(s, "ObjFlags")) {
            if (readUnsigned(k->value, 0xFFFFFFFF, &number))
                o.objFlags = static_cast<std::uint32_t>(number);
            else
                warn(k->line,
                     [&] { return label + "ObjFlags " + shown(k->value) + " is not a number; it is ignored"; });
        }
        const auto subs = subSections(index, Aux::sub);
        switch (o.objectType) {
        // Kept in the sheet with its name but without entries.
        case ObjectCode::null: break;
        case ObjectCode::domain:
        case ObjectCode::defType:
        case ObjectCode::var: {
            if (!subs.empty()) {
                warn(subs.begin()->second->line,
                     [&] { return label + "is no ARRAY or RECORD; its sub-index sections are left out"; });
                leftOut(subs.size());
            }
            // These kinds have one value, described by the object's own section and stored as
            // sub-index 0.
            auto e = readEntry(s, index, 0, o.objectType);
            if (!e) {
                leftOut();
                return;
            }
            o.entries.emplace(0, std::move(*e));
            break;
        }
        case ObjectCode::defStruct:
        case ObjectCode::array:
        case ObjectCode::record:
            // False comes from a compact object whose pattern did not read; the losses are already
            // counted then.
            if (!readSubs(s, &o, subs)) return;
            break;
        }
        sheet.objects.emplace(index, std::move(o));
    }

    // Fills the entries of an object with sub-indices, either from its own keys when CompactSubObj
    // is above 0, or from its [xxxxsubN] sections. A sub-index that does not read is left out by
    // itself and the object stays.
    bool readSubs(const Section &s, Object *o, const std::map<std::uint8_t, const Section *> &subs) {
        const std::string label = "[" + str(s.name) + "] ";
        unsigned long long number = 0;
        const Key *subNumber = find(s, "SubNumber");
        if (subNumber) {
            if (readUnsigned(subNumber->value, 0xFF, &number))
                o->subNumber = static_cast<std::uint8_t>(number);
            else
                warn(subNumber->line,
                     [&] { return label + "SubNumber " + shown(subNumber->value) + " is not 0..255; it is ignored"; });
        }
        if (const Key *k = find(s, "CompactSubObj")) {
            // At most 254, since sub-index 0 holds the count and the entries made for it run from
            // 1 to this number.
            if (!readUnsigned(k->value, 0xFE, &number))
                warn(k->line,
                     [&] { return label + "CompactSubObj " + shown(k->value) + " is not 0..254; it is ignored"; });
            else if (o->objectType != ObjectCode::array && number != 0 && !isPdoMappingIndex(o->index))
                warn(k->line,
                     [&] { return label + "CompactSubObj is for an ARRAY or a PDO mapping record; it is ignored"; });
            else
                o->compactSubObj = static_cast<std::uint8_t>(number);
        }
        // CompactSubObj=0 means the object is not compact and its sub-index sections are read as
        // usual.
        if (o->compactSubObj) {
            if (!subs.empty()) {
                warn(subs.begin()->second->line,
                     [&] { return label + "has CompactSubObj; its sub-index sections are left out"; });
                leftOut(subs.size());
            }
            return readCompact(s, o);
        }
        // These two kinds are looked up by readCompact alone, so here they would go unread without
        // a word. A lost Value section counts as values left out, a lost Name section does not.
        for (auto kind : {Aux::name, Aux::value})
            if (const Section *aux = auxOf(o->index, kind)) {
                warn(aux->line, [&] {
                    return "[" + str(aux->name) + "] serves only an ARRAY with CompactSubObj; it is left out";
                });
                if (kind == Aux::value) leftOut();
            }
        for (const auto &[sub, subSection] : subs) {
            const Section *section = subSection;
            warnUnknownKeys(*section);
            // As for objects, a missing ObjectType means VAR.
            unsigned long long code = static_cast<unsigned>(ObjectCode::var);
            if (const Key *k = find(*section, "ObjectType");
                k && (!readUnsigned(k->value, 0xFF, &code) || !isObjectCode(code))) {
                warn(k->line, [&] {
                    return "[" + str(section->name) + "] ObjectType " + shown(k->value) +
                           " is not 0, 2, 5, 6, 7, 8 or 9; the entry is left out";
                });
                leftOut();
                continue;
            }
            if (auto e = readEntry(*section, o->index, sub, static_cast<ObjectCode>(code)))
                o->entries.emplace(sub, std::move(*e));
            else
                leftOut();
        }
        // Counts the sections the file has, including those that did not read, so a bad entry does
        // not bring a second warning here.
        if (subNumber && o->subNumber != subs.size())
            warn(subNumber->line, [&] {
                return label + "SubNumber=" + std::to_string(o->subNumber) + " but the file has " +
                       std::to_string(subs.size()) + " sub-index sections";
            });
        return true;
    }

    // Sub-indices 1..N alike, from the object's own keys; [xxxxName] and
    // [xxxxValue] may name and set some of them.
    bool readCompact(const Section &s, Object *o) {
        // The object's own section is read as if it were sub-index 1, and the result is copied for
        // the rest. Type, access and limits are thus the same for all of them.
        auto pattern = readEntry(s, o->index, 1, ObjectCode::var);
        if (!pattern) {
            leftOut();
            return false;
        }
        // The file has no section for sub-index 0 of a compact object, so it is made up here: a
        // read-only UNSIGNED8 with the number of entries.
        Entry count;
        count.index = o->index;
        count.name = "Number of entries";
        count.dataType = static_cast<std::uint16_t>(DataType::unsigned8);
        count.basicType = DataType::unsigned8;
        count.access = AccessType::ro;
        count.defaultValue = std::to_string(o->compactSubObj);
        count.line = s.line;
        o->entries.emplace(0, count);
        for (unsigned sub = 1; sub <= o->compactSubObj; ++sub) {
            Entry e = *pattern;
            e.subIndex = static_cast<std::uint8_t>(sub);
            // An object "Errors" with CompactSubObj=3 gets "Errors1", "Errors2" and "Errors3"
            // until a Name section says otherwise.
            e.name = o->name + std::to_string(sub);
            o->entries.emplace(e.subIndex, std::move(e));
        }
        const TypeChoice choice{pattern->basicType, false};
        for (auto kind : {Aux::name, Aux::value}) {
            const Section *aux = auxOf(o->index, kind);
            if (!aux) continue;
            const std::string label = "[" + str(aux->name) + "] ";
            unsigned long long given = 0, sub = 0;
            const Key *entries = find(*aux, "NrOfEntries");
            if (entries && !readUnsigned(entries->value, 0xFF, &given))
                warn(entries->line,
                     [&] { return label + "NrOfEntries " + shown(entries->value) + " is not 0..255; it is ignored"; });
            // Counts keys with a valid sub-index, even if the value is refused afterwards:
            // NrOfEntries speaks of what the file gives, not of what could be used.
            std::size_t read = 0;
            for (const auto &k : keysOf(*aux)) {
                if (&k == entries) continue;
                // 0 is refused because that entry is the count made above, and there is nothing
                // beyond CompactSubObj to name or set.
                if (!parseNumber(k.name, 0xFF, &sub) || sub == 0 || sub > o->compactSubObj) {
                    warn(k.line, [&] {
                        return label + shown(k.name) + " is not a sub-index 1.." + std::to_string(o->compactSubObj) +
                               "; it is left out";
                    });
                    if (kind == Aux::value) leftOut();
                    continue;
                }
                ++read;
                const auto found = o->entries.find(static_cast<std::uint8_t>(sub));
                // Its value was given twice ("1" and "01") and the first did
                // not read: the entry is already left out.
                if (found == o->entries.end()) continue;
                Entry &e = found->second;
                if (kind == Aux::name) {
                    e.name = textText(k.value);
                    continue;
                }
                const std::string value(isTextType(e.basicType) ? textText(k.value) : numberText(k.value));
                // Values are held to the pattern's type, the same check the object's own
                // DefaultValue went through.
                if (checkValue(e, choice, "value", value, label + "sub-index " + std::to_string(sub) + " ", k.line)) {
                    e.defaultValue = value;
                } else {
                    // Keeping the entry would show the pattern's default where the file meant
                    // something else, so it goes. The gap it leaves ends the count in countMapped.
                    o->entries.erase(static_cast<std::uint8_t>(sub));
                    leftOut();
                }
            }
            if (entries && given != read)
                warn(entries->line, [&] {
                    return label + "NrOfEntries=" + std::to_string(given) + " but " + std::to_string(read) +
                           " entries are given";
                });
        }
        // Runs after the Value section was applied, since it counts those values. An ARRAY keeps
        // the fixed count.
        if (o->objectType == ObjectCode::record) countMapped(o);
        return true;
    }

    // A compact mapping record's sub-index 0 is the number of objects
    // mapped, which may be changed: the values from sub-index 1 up to the
    // first that is 0 (or missing).
    void countMapped(Object *o) const {
        // readCompact has put sub-index 0 in before, so at() finds it.
        Entry &count = o->entries.at(0);
        count.name = "Number of mapped objects";
        count.access = AccessType::rw;
        unsigned mapped = 0;
        // The map is in sub-index order, so a key other than mapped + 1 is a gap. With values in 1
        // and 2 and a 0 in 3, the loop stops at 3 and the count is 2.
        for (auto it = o->entries.find(1); it != o->entries.end() && it->first == mapped + 1; ++it) {
            std::vector<std::uint8_t> bytes;
            const auto value = entryValue(it->second, checkNodeId, &bytes, nullptr)
                                   ? numberOf(it->second.basicType, bytes)
                                   : std::nullopt;
            if (!value || compare(*value, Number::ofUnsigned(0)) == 0) break;
            ++mapped;
        }
        count.defaultValue = std::to_string(mapped);
    }
};

// A missing limit, one that does not read and one of a type without numbers all give nullopt,
// which checkLimits treats as no limit.
std::optional<Number> limitOf(const Entry &entry, Limit limit, std::uint8_t nodeId) {
    std::vector<std::uint8_t> bytes;
    if (!entryLimitValue(entry, limit, nodeId, &bytes)) return std::nullopt;
    return numberOf(entry.basicType, bytes);
}

}  // namespace

// Compares letter by letter with ASCII case removed; when one name begins the other, the shorter
// comes first. Names differing only in case are the same key to a map, which has to agree with
// equalsIgnoringCase in Reader::find.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]);
    return a.size() < b.size();
}

const char *accessTypeName(AccessType access) {
    switch (access) {
    case AccessType::ro: return "ro";
    case AccessType::wo: return "wo";
    case AccessType::rw: return "rw";
    case AccessType::rwr: return "rwr";
    case AccessType::rww: return "rww";
    case AccessType::constant: return "const";
    }
    return "?";
}

bool isWritable(AccessType access) {
    return access == AccessType::wo || access == AccessType::rw || access == AccessType::rwr ||
           access == AccessType::rww;
}

// Either sign is enough: something in the commissioning section, or one entry with a
// ParameterValue.
bool DataSheet::isDcf() const {
    if (!deviceCommissioning.empty()) return true;
    for (const auto &[index, object] : objects)
        for (const auto &[sub, entry] : object.entries)
            if (entry.parameterValue) return true;
    return false;
}

// The pointer leads into the sheet itself and lasts no longer than the sheet does.
const Object *DataSheet::findObject(std::uint16_t index) const {
    const auto it = objects.find(index);
    return it == objects.end() ? nullptr : &it->second;
}

const Entry *DataSheet::find(std::uint16_t index, std::uint8_t subIndex) const {
    const Object *o = findObject(index);
    if (!o) return nullptr;
    const auto it = o->entries.find(subIndex);
    return it == o->entries.end() ? nullptr : &it->second;
}

NameMatch DataSheet::findByName(std::string_view name) const {
    // Whole names first, so "Object.Sub" is never lost to a sub-index that
    // happens to be called the same.
    NameMatch whole, bare;
    // A second, different entry marks the match as ambiguous. `entry` still points at the latest
    // one, so it must not be used until the flag was looked at.
    auto add = [](NameMatch *m, const Entry &e) {
        if (m->entry && m->entry != &e) m->ambiguous = true;
        m->entry = &e;
    };
    for (const auto &[index, o] : objects) {
        const bool hasSubs = o.objectType == ObjectCode::array || o.objectType == ObjectCode::record ||
                             o.objectType == ObjectCode::defStruct;
        for (const auto &[sub, e] : o.entries) {
            // An object without sub-indices answers to its own name; the name of its single entry
            // is not tried.
            if (!hasSubs) {
                if (equalsIgnoringCase(o.name, name)) add(&whole, e);
                continue;
            }
            // The lengths are compared first, which makes the access to the '.' position valid.
            // For "Identity.Vendor" they are 8 + 1 + 6 = 15.
            if (name.size() == o.name.size() + 1 + e.name.size() && name[o.name.size()] == '.' &&
                equalsIgnoringCase(name.substr(0, o.name.size()), o.name) &&
                equalsIgnoringCase(name.substr(o.name.size() + 1), e.name))
                add(&whole, e);
            if (equalsIgnoringCase(e.name, name)) add(&bare, e);
        }
    }
    // Bare sub-index names count only when no whole name matched. An ambiguous whole name does not
    // fall back to them: the caller gets a null entry with the flag set.
    NameMatch found = whole.entry ? whole : bare;
    if (found.ambiguous) found.entry = nullptr;
    return found;
}

bool resolveNodeId(std::string_view text, std::uint8_t nodeId, std::string *resolved, std::string *error) {
    auto isNodeId = [](std::string_view t) { return equalsIgnoringCase(t, "$NODEID"); };
    // Text without $NODEID is handed on unchanged, so negative numbers, reals and plain text never
    // meet the sum below, which knows no minus sign.
    if (lowerCase(text).find("$nodeid") == std::string::npos) {
        *resolved = text;
        return true;
    }
    // "$NODEID+0x600" for node 5 adds 5 and 1536 and gives "1541".
    unsigned long long sum = 0;
    std::string_view rest = text;
    while (true) {
        const auto plus = rest.find('+');
        const std::string_view term = trim(rest.substr(0, plus));
        unsigned long long value = nodeId;
        if (!isNodeId(term) && !parseNumber(withoutSuffix(term), ~0ull, &value)) {
            if (error) *error = shown(text) + " is not a sum of numbers and $NODEID";
            return false;
        }
        // Unsigned addition wraps around, so a sum below its old value has overflowed.
        if (sum + value < sum) {
            if (error) *error = shown(text) + " is too large a number";
            return false;
        }
        sum += value;
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    *resolved = std::to_string(sum);
    return true;
}

namespace {

// "365 43200000": days and milliseconds, as data sheets write the TIME
// types, to the one 48-bit number encodeValue reads (days above the 32
// bits of milliseconds). False, with `text` untouched, for anything else.
bool daysAndMilliseconds(std::string_view text, std::string *number, std::string *error, bool *bad) {
    const auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos) return false;
    unsigned long long days = 0, ms = 0;
    // Two words that are not both numbers are simply not this form: `bad` stays unset and the
    // caller tries the other readings.
    if (!parseNumber(trim(text.substr(0, space)), ~0ull, &days) || !parseNumber(trim(text.substr(space)), ~0ull, &ms))
        return false;
    constexpr unsigned long long msPerDay = 86400000;
    // The limits keep the two parts apart: days have the 16 bits above the 32 of the milliseconds.
    // "1 500" becomes 2^32 + 500 = 4294967796.
    if (days > 0xFFFF || ms >= msPerDay) {
        if (error) *error = shown(text) + " is not days 0..65535 and milliseconds 0..86399999";
        *bad = true;
        return false;
    }
    *number = std::to_string(days << 32 | ms);
    return true;
}

}  // namespace

// The one way from data sheet text to bytes, used for the checks while reading and for the values
// later. It deals with what data sheets add (empty numbers, days with milliseconds, $NODEID,
// suffixes) and leaves the rest to encodeValue.
bool dataSheetValue(DataType type, std::string_view text, std::uint8_t nodeId, std::vector<std::uint8_t> *bytes,
                    std::string *error) {
    const DataTypeInfo *info = dataTypeInfo(static_cast<std::uint16_t>(type));
    // For a type without a row encodeValue fails too; it is called for the message it sets.
    if (!info) return encodeValue(type, text, bytes, error);
    // Tools write "0" for a DOMAIN with no value.
    if (type == DataType::domain && trim(text) == "0") {
        bytes->clear();
        return true;
    }
    // Strings and raw bytes go on untouched, so a "$NODEID" inside a text stays text.
    if (!isNumberType(type)) return encodeValue(type, text, bytes, error);
    text = trim(text);
    if (text.empty()) return encodeValue(type, "0", bytes, error);
    if (info->kind == TypeKind::time) {
        std::string number;
        bool bad = false;
        // Tried before $NODEID is resolved. A single number is not this form and goes on below as
        // the plain 48-bit value.
        if (daysAndMilliseconds(text, &number, error, &bad)) return encodeValue(type, number, bytes, error);
        if (bad) return false;
    }
    std::string resolved;
    if (!resolveNodeId(text, nodeId, &resolved, error)) return false;
    const bool isInteger = info->kind != TypeKind::real;
    // Suffixes are dropped from integers alone; a real keeps its letters, and "1.5L" is refused.
    if (!isInteger) return encodeValue(type, resolved, bytes, error);
    // The sign stays: withoutSuffix only drops letters at the end.
    return encodeValue(type, withoutSuffix(resolved), bytes, error);
}

// The value set for the device wins over the default. The bytes depend on `nodeId` where the text
// uses $NODEID, so they must not be reused for another node.
bool entryValue(const Entry &entry, std::uint8_t nodeId, std::vector<std::uint8_t> *bytes, std::string *error) {
    return dataSheetValue(entry.basicType, entry.parameterValue ? *entry.parameterValue : entry.defaultValue, nodeId,
                          bytes, error);
}

bool entryLimitValue(const Entry &entry, Limit limit, std::uint8_t nodeId, std::vector<std::uint8_t> *bytes) {
    const std::optional<std::string> &text = limit == Limit::low ? entry.lowLimit : entry.highLimit;
    // False for a missing limit and for one that does not read alike.
    return text && dataSheetValue(entry.basicType, *text, nodeId, bytes, nullptr);
}

std::optional<Number> entryLowLimit(const Entry &entry, std::uint8_t nodeId) {
    return limitOf(entry, Limit::low, nodeId);
}

std::optional<Number> entryHighLimit(const Entry &entry, std::uint8_t nodeId) {
    return limitOf(entry, Limit::high, nodeId);
}

// The sheet holds strings and numbers of its own, so `text` is free to go once this returns.
DataSheet readDataSheet(std::string_view text, std::string_view fileName) { return Reader(fileName).read(text); }

}  // namespace velk::canopen
