// SPDX-License-Identifier: MIT
#include "client/entries.h"

#include "canopen/data_type.h"
#include "canopen/pdo_mapping.h"

namespace velk::client {
namespace {

// An ARRAY's or RECORD's own name is no entry, but the user meant one of
// its sub-indices.
std::string noEntryNamed(const canopen::DataSheet &sheet, std::string_view name) {
    const canopen::CaseInsensitiveLess less;
    for (const auto &[index, object] : sheet.objects) {
        const bool ofSubIndices =
            object.objectType == canopen::ObjectCode::array || object.objectType == canopen::ObjectCode::record;
        // Two names are equal apart from case when neither sorts before the other. Objects without
        // entries are passed over because the message quotes the first entry as its example, and
        // begin() of an empty map must not be dereferenced.
        if (!ofSubIndices || object.entries.empty() || less(object.name, name) || less(name, object.name)) continue;
        return sheet.fileName + " names an object of sub-indices '" + std::string(name) +
               "': name one as Object.Sub, e.g. '" + canopen::qualifiedName(sheet, object.entries.begin()->second) +
               "'";
    }
    return sheet.fileName + " has no entry named '" + std::string(name) + "'";
}

// Both pointers are dereferenced, so callers check them first. The target keeps `entry` as a bare
// pointer, which must stay valid for as long as the target is used.
EntryTarget targetOf(const canopen::DataSheet *sheet, int node, const canopen::Entry *entry) {
    EntryTarget t;
    t.node = node;
    t.index = entry->index;
    t.sub = entry->subIndex;
    t.entry = entry;
    t.name = canopen::qualifiedName(*sheet, *entry);
    return t;
}

}  // namespace

EntryTarget entryNamed(const canopen::DataSheet &sheet, int node, std::string_view name) {
    const canopen::NameMatch match = sheet.findByName(name);
    // Tested before the missing entry, so that a name with several matches is reported as
    // ambiguous whatever `entry` holds.
    if (match.ambiguous)
        throw NoSuchEntry{sheet.fileName + " has more than one entry named '" + std::string(name) +
                          "': name it as Object.Sub"};
    if (!match.entry) throw NoSuchEntry{noEntryNamed(sheet, name)};
    return targetOf(&sheet, node, match.entry);
}

// Does not throw, unlike entryNamed: with a null sheet, or an index the sheet lacks, the target
// still carries node, index and sub, while `entry` stays null and `name` empty.
EntryTarget entryAt(const canopen::DataSheet *sheet, int node, std::uint16_t index, std::uint8_t sub) {
    if (const canopen::Entry *entry = sheet ? sheet->find(index, sub) : nullptr) return targetOf(sheet, node, entry);
    EntryTarget t;
    t.node = node;
    t.index = index;
    t.sub = sub;
    return t;
}

std::string typeOf(const EntryTarget &target, std::string otherwise) {
    return target.entry ? canopen::dataTypeInfo(target.entry->basicType).shortName : std::move(otherwise);
}

}  // namespace velk::client
