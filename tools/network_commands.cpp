// SPDX-License-Identifier: MIT
#include "network_commands.h"

#include <cstdio>

#include "client/bring_up.h"
#include "client/network_description.h"
#include "commands.h"

namespace velk::tool {

// Runs a network bring-up and prints its report. toolSheets turns the Failure that a sheet lookup
// throws into a null sheet and an error text, and networkUp hands that function to the bring-up,
// with one io for a dry run and another under an open Connection.
client::SheetSource toolSheets() {
    return [](const std::string &sheetPath, std::string *error) -> const canopen::DataSheet * {
        try {
            return &dataSheet(sheetPath);
        } catch (const Failure &f) {
            *error = f.text;
            return nullptr;
        }
    };
}

void networkUp(const std::string &path, bool dryRun) {
    client::NetworkDescription network;
    try {
        network = client::readNetworkDescription(path);
    } catch (const client::DescriptionError &e) {
        throw Failure{e.what()};
    }
    const client::SheetSource sheets = toolSheets();
    client::BringUpReport report;
    if (dryRun) {
        client::DryRunNetworkIo io([](const std::string &line) {
            // Plain lines between would spoil the JSON on stdout, so they are dropped there.
            if (!printsJson()) std::printf("%s\n", line.c_str());
        });
        report = client::bringUp(io, network, sheets);
    } else {
        Connection link;
        client::LibraryNetworkIo io(network, [] { return interrupted(); });
        report = client::bringUp(io, network, sheets);
    }
    if (printsJson()) {
        std::printf("%s\n", jsonText(client::reportRecord(report)).c_str());
    } else {
        for (const auto &line : client::reportLines(report)) std::printf("%s\n", line.c_str());
    }
    // Comes after the report is printed, so a failed bring-up still shows its steps.
    if (!report.ok()) throw Failure{"network up: " + report.failure};
}

}  // namespace velk::tool
