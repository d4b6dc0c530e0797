// SPDX-License-Identifier: MIT
// velkcan: the library's command-line tool. Uses the public C API only; the
// simulator is linked in solely to serve --sim. This file only wires the
// command line to the commands.
#ifdef _WIN32
#include <winsock2.h>
#endif
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "canopen/trace.h"

#include "commands.h"
#include "output.h"
#include "pdo_commands.h"
#include "record.h"
#include "tour.h"
#include "ui.h"

using namespace velk::tool;

namespace {

void onInterrupt(int) { interrupt(); }

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkcan: drive a CANopen network through an Ethernet-to-CAN bridge"};
    app.require_subcommand(1);
    app.fallthrough();
    // Options are written --like-this everywhere; a path such as /data/x.eds
    // given on Windows must stay a path, not become an option "/data".
    app.allow_windows_style_options(false);
    Options options;
    app.add_option("--bridge", options.bridge, "the bridge, dotted IPv4 or host name")->capture_default_str();
    app.add_option("--timeout", options.timeout, "TCP time-out in milliseconds (at least 1000)")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    app.add_flag("--json", options.json, "machine-readable output");
    app.add_flag("--sim", options.sim, "run against a simulated bridge started inside the tool");

    std::function<void()> run;
    int capacity = 64;
    auto *scanCmd = app.add_subcommand("scan", "find bridges on the local networks (UDP broadcast)");
    scanCmd->add_option("--capacity", capacity, "most bridges to list")->capture_default_str();
    scanCmd->callback([&] { run = [&] { scan(capacity); }; });

    std::string mac, address;
    auto *setIpCmd = app.add_subcommand("set-ip", "give the bridge with MAC a new IPv4 address (UDP broadcast)");
    setIpCmd->add_option("MAC", mac, "the bridge's MAC address")->required();
    setIpCmd->add_option("ADDRESS", address, "the new address, dotted")->required();
    setIpCmd->callback([&] { run = [&] { setIp(mac, address); }; });

    app.add_subcommand("info", "firmware, CAN configuration, last error, reset code")->callback([&] { run = info; });

    auto *configCmd = app.add_subcommand("config", "the bridge's CAN configuration");
    configCmd->require_subcommand(1);
    configCmd->add_subcommand("get", "read it")->callback([&] { run = configGet; });
    std::string byteText, valueText;
    auto *configSetCmd = configCmd->add_subcommand("set", "change it; the bridge restarts");
    configSetCmd->add_option("BYTE", byteText, "configuration byte")->required();
    configSetCmd->add_option("VALUE", valueText, "configuration value, 16 bits")->required();
    configSetCmd->callback([&] { run = [&] { configSet(byteText, valueText); }; });

    app.add_subcommand("reset", "reset the bridge")->callback([&] { run = reset; });
    app.add_subcommand("nodes", "the nodes present, with their NMT states")->callback([&] { run = nodes; });

    std::string nodeText, nmtCommand;
    auto *nmtCmd = app.add_subcommand("nmt", "send an NMT command");
    nmtCmd->add_option("NODE", nodeText, "node id 1..127, or all")->required();
    nmtCmd->add_option("COMMAND", nmtCommand, "start, stop, preop, reset or reset-comm")->required();
    nmtCmd->callback([&] { run = [&] { nmt(nodeText, nmtCommand); }; });

    auto *sdoCmd = app.add_subcommand("sdo", "read or write an object-dictionary entry");
    sdoCmd->require_subcommand(1);
    std::vector<std::string> sdoWords;
    std::string sdoValue, type, eds, outPath;
    auto addTarget = [&](CLI::App *cmd, const char *words) {
        cmd->add_option("ARGS", sdoWords, words)->required();
        cmd->add_option("--type", type,
                        "u8 u16 u24 u32 u64 i8 … i64 f32 f64 bool string hex unicode time timediff file");
        cmd->add_option("--eds", eds, "EDS or DCF file that names the entries and gives their types");
    };
    auto *sdoReadCmd = sdoCmd->add_subcommand("read", "read an entry");
    addTarget(sdoReadCmd, "NODE INDEX SUB, or NODE NAME (with --eds)");
    sdoReadCmd->add_option("--out", outPath, "also write the data to this file");
    sdoReadCmd->callback([&] { run = [&] { sdoRead(sdoTarget(sdoWords, false, type, eds, nullptr), outPath); }; });
    auto *sdoWriteCmd = sdoCmd->add_subcommand("write", "write an entry");
    addTarget(sdoWriteCmd, "NODE INDEX SUB VALUE, or NODE NAME VALUE (with --eds); VALUE as --type says");
    sdoWriteCmd->callback([&] {
        run = [&] {
            const SdoEntry target = sdoTarget(sdoWords, true, type, eds, &sdoValue);
            sdoWrite(target, sdoValue);
        };
    });

    std::string sheetPath, odNode;
    auto *odCmd = app.add_subcommand("od", "list a data sheet's entries: types, access, values and limits");
    odCmd->add_option("FILE", sheetPath, "EDS or DCF file")->required();
    odCmd->add_option("--node", odNode, "node id that $NODEID stands for (default: the DCF's, else 1)");
    odCmd->callback([&] { run = [&] { listDataSheet(sheetPath, odNode); }; });

    auto *pdoCmd = app.add_subcommand("pdo", "send PDOs, choose and watch received ones");
    pdoCmd->require_subcommand(1);
    std::string cobText, hex, lengthText;
    std::vector<std::string> cobIds;
    double seconds = 0;
    int bufferSize = 10000;
    auto *pdoSendCmd = pdoCmd->add_subcommand("send", "send a PDO data frame");
    pdoSendCmd->add_option("COBID", cobText, "COB-ID")->required();
    pdoSendCmd->add_option("DATA", hex, "up to 8 data bytes in hex, e.g. 11:22");
    pdoSendCmd->callback([&] { run = [&] { pdoSend(cobText, hex); }; });
    auto *pdoRequestCmd = pdoCmd->add_subcommand("request", "send a remote request");
    pdoRequestCmd->add_option("COBID", cobText, "COB-ID")->required();
    pdoRequestCmd->add_option("LENGTH", lengthText, "data length asked for")->required();
    pdoRequestCmd->callback([&] { run = [&] { pdoRequest(cobText, lengthText); }; });
    auto *pdoRegisterCmd = pdoCmd->add_subcommand("register", "have the bridge forward these COB-IDs");
    pdoRegisterCmd->add_option("COBID", cobIds, "COB-IDs")->required();
    pdoRegisterCmd->callback([&] { run = [&] { pdoRegister(cobIds); }; });
    pdoCmd->add_subcommand("clear", "forward no PDO any more")->callback([&] { run = pdoClear; });
    auto *monitorCmd = pdoCmd->add_subcommand("monitor", "watch received PDOs per COB-ID");
    monitorCmd->add_option("COBID", cobIds, "COB-IDs to register first");
    monitorCmd->add_option("--duration", seconds, "seconds to watch (default: until Ctrl-C)");
    monitorCmd->add_option("--buffer", bufferSize, "PDO buffer size")
        ->check(CLI::Range(1, 10000000))
        ->capture_default_str();
    std::string monitorNode;
    monitorCmd->add_option("--eds", eds, "show each PDO of --node as its entries, named and typed by this data sheet");
    monitorCmd->add_option("--node", monitorNode, "the node whose TPDOs --eds decodes (default 1)");
    monitorCmd->callback([&] {
        run = [&] {
            if (eds.empty())
                pdoMonitor(cobIds, seconds, bufferSize);
            else
                pdoMonitorDecoded(eds, monitorNode, seconds);
        };
    });
    std::vector<std::string> mapWords;
    bool offline = false;
    auto *mapCmd = pdoCmd->add_subcommand("map", "show a node's PDO parameters, or write a new mapping");
    mapCmd->add_option("ARGS", mapWords, "NODE, or NODE tpdo|rpdo N ENTRY... (ENTRY 0x6000:0:16, or a name with --eds)")
        ->required();
    mapCmd->add_option("--eds", eds, "EDS or DCF file that names the entries");
    mapCmd->add_flag("--offline", offline, "show the mapping the --eds file gives, without asking the node");
    mapCmd->callback([&] { run = [&] { pdoMap(mapWords, eds, offline); }; });

    auto *dcfCmd = app.add_subcommand("dcf", "configure a node from a DCF");
    dcfCmd->require_subcommand(1);
    std::string dcfNode, dcfPath;
    auto *dcfApplyCmd = dcfCmd->add_subcommand("apply", "write the DCF's values to the node, PDOs in a safe order");
    dcfApplyCmd->add_option("NODE", dcfNode, "node id 1..127")->required();
    dcfApplyCmd->add_option("FILE", dcfPath, "DCF (or EDS) file")->required();
    dcfApplyCmd->callback([&] { run = [&] { dcfApply(dcfNode, dcfPath); }; });

    int syncPeriod = 0;
    double syncSeconds = 0;
    auto *syncCmd = app.add_subcommand("sync", "send SYNC (COB-ID 0x80) at a fixed period");
    syncCmd->add_option("--period", syncPeriod, "milliseconds between SYNCs")->required()->check(CLI::Range(1, 60000));
    syncCmd->add_option("--duration", syncSeconds, "seconds to send for (default: until Ctrl-C)");
    syncCmd->callback([&] { run = [&] { sync(syncPeriod, syncSeconds); }; });

    auto *eventsCmd = app.add_subcommand("events", "watch emergencies, node and bridge events");
    eventsCmd->add_option("--duration", seconds, "seconds to watch (default: until Ctrl-C)");
    eventsCmd->callback([&] { run = [&] { events(seconds); }; });

    std::string recordPath, channel = "can0";
    auto *recordCmd = app.add_subcommand("record", "record received PDOs and emergencies to a file");
    recordCmd
        ->add_option("FILE", recordPath,
                     std::string("the file; its suffix names the format: ") + velk::canopen::traceSuffixList)
        ->required();
    recordCmd->add_option("COBID", cobIds, "COB-IDs to register first");
    recordCmd->add_option("--duration", seconds, "seconds to record (default: until Ctrl-C)");
    recordCmd->add_option("--channel", channel, "the bus's name in .log lines and .trc and .pcapng headers")
        ->capture_default_str();
    std::string recordSheet, recordNode;
    recordCmd->add_option("--eds", recordSheet, "with --node, a .csv column per value the node's TPDOs map");
    recordCmd->add_option("--node", recordNode, "the node whose TPDO mappings --eds names");
    recordCmd->callback([&] { run = [&] { record(recordPath, cobIds, seconds, channel, recordSheet, recordNode); }; });

    app.add_subcommand("tour", "the whole job on the simulated bridge (needs --sim)")->callback([&] { run = tour; });

    UiOptions uiOptions;
    auto *uiCmd = app.add_subcommand("ui", "start velkgate's dashboard for the bridge and print the address to open");
    uiCmd->add_option("--http", uiOptions.http, "ADDRESS:PORT to serve it on (dotted IPv4)")->capture_default_str();
    uiCmd->add_option("--eds", uiOptions.sheets,
                      "NODE:FILE, the node's data sheet (repeatable; with --sim the "
                      "simulated nodes' own by default)");
    uiCmd->add_option("--commands", uiOptions.commands, "read-only, read-write or off")->capture_default_str();
    uiCmd->callback([&] { run = [&] { ui(uiOptions); }; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (options.timeout < 1000) options.timeout = 1000;
    setOptions(options);
    printJson(options.json);
#ifdef _WIN32
    WSADATA winsock;  // for host-name lookups of the tool's own
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
    signal(SIGINT, onInterrupt);
    try {
        if (options.sim) startSimulator();
        run();
    } catch (const Failure &f) {
        showFailure(f);
        return 1;
    }
    return 0;
}
