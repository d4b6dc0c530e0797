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

#include "can_frames.h"
#include "commands.h"
#include "network_commands.h"
#include "network_watch.h"
#include "output.h"
#include "pdo_commands.h"
#include "record.h"
#include "tour.h"
#include "ui.h"

using namespace velk::tool;

namespace {

// Builds the command line and runs the one command it names. The add...Commands functions register
// options that the parse writes into one shared Arguments, and callbacks that only store a closure
// in run. main then applies the connection options, installs this Ctrl-C handler, starts the
// simulator if asked, and calls run. The closures read Arguments by reference, so they see the
// parsed values, and no command runs before the options are set. The handler runs in signal
// context and does nothing but pass the interrupt on.
void onInterrupt(int) { interrupt(); }

// What the command line gave, for the one command that runs. Commands that
// take the same kind of argument share its field (eds, cobIds, seconds):
// only one of them parses, so they never meet.
struct Arguments {
    // Defaults belong here: capture_default_str reads a field when its option is registered, so
    // one assigned later would not show in --help.
    int capacity = 64;
    std::string mac, address;
    std::string byteText, valueText;
    std::string nodeText, nmtCommand;
    std::vector<std::string> sdoWords;
    // An empty eds means that no data sheet was given; pdo monitor picks its plain or its decoding
    // form by that.
    std::string sdoValue, type, eds, outPath;
    std::string sheetPath, odNode;
    std::string cobText, hex, lengthText;
    std::vector<std::string> cobIds;
    // 0 stands for no --duration, which the help texts describe as running until Ctrl-C.
    double seconds = 0;
    int bufferSize = 10000;
    std::string monitorNode;
    std::vector<std::string> mapWords;
    bool offline = false;
    std::string dcfNode, dcfPath;
    // The 0 never reaches sync: --period is required and has to lie in 1..60000.
    int syncPeriod = 0;
    double syncSeconds = 0;
    std::string recordPath, channel = "can0";
    std::string recordSheet, recordNode;
    std::string canFrame;
    std::vector<std::string> canFilters;
    // 0 means that --count was not given, as the option's own check starts at 1.
    std::uint64_t dumpCount = 0;
    std::size_t dumpQueue = defaultQueueLength;
    std::string networkPath;
    bool dryRun = false;
    // This and watch bring the defaults of their own types and go whole to ui and networkWatch.
    UiOptions uiOptions;
    WatchRequest watch;
};

// The command a parse picked, to run once the connection's options are set.
// The add...Commands functions below have returned by the time the parse
// calls their callbacks, so those reach only the Arguments and the Run of
// main, never a local of their own.
using Run = std::function<void()>;

// These options belong to the app and not to a command. With the fallthrough set in main they may
// also follow the command's name, as in 'velkcan info --json'.
void addConnectionOptions(CLI::App &app, Options &options) {
    app.add_option("--bridge", options.bridge, "the bridge, dotted IPv4 or host name")->capture_default_str();
    app.add_option("--timeout", options.timeout, "TCP time-out in milliseconds (at least 1000)")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    app.add_flag("--json", options.json, "machine-readable output");
    app.add_flag("--sim", options.sim, "run against a simulated bridge started inside the tool");
}

// Finding the bridge, its address, its firmware and CAN configuration.
void addBridgeCommands(CLI::App &app, Arguments &a, Run &run) {
    auto *scanCmd = app.add_subcommand("scan", "find bridges on the local networks (UDP broadcast)");
    scanCmd->add_option("--capacity", a.capacity, "most bridges to list")->capture_default_str();
    // The outer lambda runs during the parse and only stores the inner one, which reads capacity
    // when main calls run. Calling scan directly in the outer one would start it before
    // setOptions.
    scanCmd->callback([&] { run = [&] { scan(a.capacity); }; });

    auto *setIpCmd = app.add_subcommand("set-ip", "give the bridge with MAC a new IPv4 address (UDP broadcast)");
    setIpCmd->add_option("MAC", a.mac, "the bridge's MAC address")->required();
    setIpCmd->add_option("ADDRESS", a.address, "the new address, dotted")->required();
    setIpCmd->callback([&] { run = [&] { setIp(a.mac, a.address); }; });

    // A command without arguments goes into run as the function itself; the callback is still
    // needed, so that run is set only when this command was picked.
    app.add_subcommand("info", "firmware, CAN configuration, last error, reset code")->callback([&] { run = info; });

    auto *configCmd = app.add_subcommand("config", "the bridge's CAN configuration");
    // Without this a bare 'config' would parse and leave run empty, and calling an empty
    // std::function throws. The other command groups (sdo, pdo, dcf, network) need it for the same
    // reason.
    configCmd->require_subcommand(1);
    configCmd->add_subcommand("get", "read it")->callback([&] { run = configGet; });
    auto *configSetCmd = configCmd->add_subcommand("set", "change it; the bridge restarts");
    // Both stay text at the parse, so CLI11 does not check that they are numbers; configSet gets
    // them as typed.
    configSetCmd->add_option("BYTE", a.byteText, "configuration byte")->required();
    configSetCmd->add_option("VALUE", a.valueText, "configuration value, 16 bits")->required();
    configSetCmd->callback([&] { run = [&] { configSet(a.byteText, a.valueText); }; });

    app.add_subcommand("reset", "reset the bridge")->callback([&] { run = reset; });
}

void addNodeCommands(CLI::App &app, Arguments &a, Run &run) {
    app.add_subcommand("nodes", "the nodes present, with their NMT states")->callback([&] { run = nodes; });

    auto *nmtCmd = app.add_subcommand("nmt", "send an NMT command");
    // Text and not a number, since 'all' is accepted beside an id.
    nmtCmd->add_option("NODE", a.nodeText, "node id 1..127, or all")->required();
    nmtCmd->add_option("COMMAND", a.nmtCommand, "start, stop, preop, reset or reset-comm")->required();
    nmtCmd->callback([&] { run = [&] { nmt(a.nodeText, a.nmtCommand); }; });
}

// Entries one at a time over SDO, and the data sheet that names them.
void addSdoCommands(CLI::App &app, Arguments &a, Run &run) {
    auto *sdoCmd = app.add_subcommand("sdo", "read or write an object-dictionary entry");
    sdoCmd->require_subcommand(1);
    // Registers what read and write have in common. It is used only while this function runs, so
    // unlike the callbacks it may be a local.
    auto addTarget = [&](CLI::App *cmd, const char *words) {
        // One list of words, because their count depends on the form: '5 0x1018 1' is three words,
        // '5 NAME' with --eds is two. CLI11 checks only that there is at least one; sdoTarget
        // makes an entry of them.
        cmd->add_option("ARGS", a.sdoWords, words)->required();
        // The names here are help text only. No check is attached, so what was typed goes to
        // sdoTarget unchanged.
        cmd->add_option("--type", a.type,
                        "u8 u16 u24 u32 u64 i8 … i64 f32 f64 bool string hex unicode time timediff file");
        cmd->add_option("--eds", a.eds, "EDS or DCF file that names the entries and gives their types");
    };
    auto *sdoReadCmd = sdoCmd->add_subcommand("read", "read an entry");
    addTarget(sdoReadCmd, "NODE INDEX SUB, or NODE NAME (with --eds)");
    sdoReadCmd->add_option("--out", a.outPath, "also write the data to this file");
    // A read has no value among its words, hence the false and the null pointer where the write
    // passes true and a place for the value.
    sdoReadCmd->callback(
        [&] { run = [&] { sdoRead(sdoTarget(a.sdoWords, false, a.type, a.eds, nullptr), a.outPath); }; });
    auto *sdoWriteCmd = sdoCmd->add_subcommand("write", "write an entry");
    addTarget(sdoWriteCmd, "NODE INDEX SUB VALUE, or NODE NAME VALUE (with --eds); VALUE as --type says");
    sdoWriteCmd->callback([&] {
        run = [&] {
            // This has to be a statement of its own before the write, as sdoTarget fills
            // a.sdoValue through the pointer. As arguments of a single call the two would have no
            // fixed order, and the value could be taken while still empty.
            const SdoEntry target = sdoTarget(a.sdoWords, true, a.type, a.eds, &a.sdoValue);
            sdoWrite(target, a.sdoValue);
        };
    });

    auto *odCmd = app.add_subcommand("od", "list a data sheet's entries: types, access, values and limits");
    odCmd->add_option("FILE", a.sheetPath, "EDS or DCF file")->required();
    // Stays empty when left out, which lets listDataSheet tell a missing id from a given one.
    odCmd->add_option("--node", a.odNode, "node id that $NODEID stands for (default: the DCF's, else 1)");
    odCmd->callback([&] { run = [&] { listDataSheet(a.sheetPath, a.odNode); }; });
}

// Process data: PDOs, their mappings, a DCF that sets them up, the SYNC that
// paces them.
void addPdoCommands(CLI::App &app, Arguments &a, Run &run) {
    auto *pdoCmd = app.add_subcommand("pdo", "send PDOs, choose and watch received ones");
    pdoCmd->require_subcommand(1);
    auto *pdoSendCmd = pdoCmd->add_subcommand("send", "send a PDO data frame");
    pdoSendCmd->add_option("COBID", a.cobText, "COB-ID")->required();
    // Not required: without DATA, pdoSend gets an empty text.
    pdoSendCmd->add_option("DATA", a.hex, "up to 8 data bytes in hex, e.g. 11:22");
    pdoSendCmd->callback([&] { run = [&] { pdoSend(a.cobText, a.hex); }; });
    auto *pdoRequestCmd = pdoCmd->add_subcommand("request", "send a remote request");
    pdoRequestCmd->add_option("COBID", a.cobText, "COB-ID")->required();
    pdoRequestCmd->add_option("LENGTH", a.lengthText, "data length asked for")->required();
    pdoRequestCmd->callback([&] { run = [&] { pdoRequest(a.cobText, a.lengthText); }; });
    auto *pdoRegisterCmd = pdoCmd->add_subcommand("register", "have the bridge forward these COB-IDs");
    // Fills the same list as monitor and record, where the COB-IDs may be left out; here at least
    // one has to be given.
    pdoRegisterCmd->add_option("COBID", a.cobIds, "COB-IDs")->required();
    pdoRegisterCmd->callback([&] { run = [&] { pdoRegister(a.cobIds); }; });
    pdoCmd->add_subcommand("clear", "forward no PDO any more")->callback([&] { run = pdoClear; });
    auto *monitorCmd = pdoCmd->add_subcommand("monitor", "watch received PDOs per COB-ID");
    monitorCmd->add_option("COBID", a.cobIds, "COB-IDs to register first");
    monitorCmd->add_option("--duration", a.seconds, "seconds to watch (default: until Ctrl-C)");
    monitorCmd->add_option("--buffer", a.bufferSize, "PDO buffer size")
        ->check(CLI::Range(1, 10000000))
        ->capture_default_str();
    monitorCmd->add_option("--eds", a.eds,
                           "show each PDO of --node as its entries, named and typed by this data sheet");
    monitorCmd->add_option("--node", a.monitorNode, "the node whose TPDOs --eds decodes (default 1)");
    monitorCmd->callback([&] {
        run = [&] {
            // Decided when the command runs, as eds is still empty at registration. The COB-IDs
            // and --buffer go to the plain monitor only; the decoding one gets the sheet, the node
            // and the duration.
            if (a.eds.empty())
                pdoMonitor(a.cobIds, a.seconds, a.bufferSize);
            else
                pdoMonitorDecoded(a.eds, a.monitorNode, a.seconds);
        };
    });
    auto *mapCmd = pdoCmd->add_subcommand("map", "show a node's PDO parameters, or write a new mapping");
    // One word asks to show the node's parameters; a direction, a number and entries after it
    // describe a new mapping. The forms differ in their count of words, so they arrive as one list
    // for pdoMap to tell apart.
    mapCmd
        ->add_option("ARGS", a.mapWords, "NODE, or NODE tpdo|rpdo N ENTRY... (ENTRY 0x6000:0:16, or a name with --eds)")
        ->required();
    mapCmd->add_option("--eds", a.eds, "EDS or DCF file that names the entries");
    mapCmd->add_flag("--offline", a.offline, "show the mapping the --eds file gives, without asking the node");
    mapCmd->callback([&] { run = [&] { pdoMap(a.mapWords, a.eds, a.offline); }; });

    auto *dcfCmd = app.add_subcommand("dcf", "configure a node from a DCF");
    dcfCmd->require_subcommand(1);
    auto *dcfApplyCmd = dcfCmd->add_subcommand("apply", "write the DCF's values to the node, PDOs in a safe order");
    dcfApplyCmd->add_option("NODE", a.dcfNode, "node id 1..127")->required();
    dcfApplyCmd->add_option("FILE", a.dcfPath, "DCF (or EDS) file")->required();
    dcfApplyCmd->callback([&] { run = [&] { dcfApply(a.dcfNode, a.dcfPath); }; });

    auto *syncCmd = app.add_subcommand("sync", "send SYNC (COB-ID 0x80) at a fixed period");
    syncCmd->add_option("--period", a.syncPeriod, "milliseconds between SYNCs")
        ->required()
        ->check(CLI::Range(1, 60000));
    syncCmd->add_option("--duration", a.syncSeconds, "seconds to send for (default: until Ctrl-C)");
    syncCmd->callback([&] { run = [&] { sync(a.syncPeriod, a.syncSeconds); }; });
}

// The network as a whole, from its description (docs/network.md).
void addNetworkCommands(CLI::App &app, Arguments &a, Run &run) {
    auto *networkCmd = app.add_subcommand("network", "a network of a description: brought up, its nodes watched");
    networkCmd->require_subcommand(1);
    auto *upCmd = networkCmd->add_subcommand(
        "up", "wait for each node, check its identity, apply its DCF where it differs, set its heartbeat, start");
    upCmd->add_option("FILE", a.networkPath, "network description (.json, .yaml or .yml)")->required();
    upCmd->add_flag("--dry-run", a.dryRun, "print every write and NMT command it would send, and send nothing");
    upCmd->callback([&] { run = [&] { networkUp(a.networkPath, a.dryRun); }; });

    auto *watchCmd = networkCmd->add_subcommand(
        "watch", "supervise the nodes: heartbeats, guarding, boot-ups, states and emergencies, as a live table");
    // Not required, since --nodes can name the nodes instead. The parse also lets a call with
    // neither through, to be dealt with by networkWatch.
    watchCmd->add_option("FILE", a.watch.file, "the network description (.json, .yaml)");
    watchCmd->add_option("--nodes", a.watch.nodes, "node ids to watch, comma-separated (with or without FILE)");
    // For example, 500:3 asks a node every 500 ms and takes it as lost after 1500 ms without an
    // answer. The parse does not split the text.
    watchCmd->add_option("--guard", a.watch.guard,
                         "MS:FACTOR: guard the nodes the description gives no heartbeat period or guarding: a "
                         "remote frame every MS, the node lost after MS x FACTOR without an answer");
    watchCmd->add_option("--duration", a.watch.seconds, "seconds to watch (default: until Ctrl-C)");
    // The default shown is the one WatchRequest starts with.
    watchCmd->add_option("--interval", a.watch.interval, "seconds between refreshes of the table or figures")
        ->capture_default_str();
    watchCmd->callback([&] { run = [&] { networkWatch(a.watch); }; });
}

// What the bus says by itself: events to watch, PDOs and emergencies to keep.
void addEventCommands(CLI::App &app, Arguments &a, Run &run) {
    auto *eventsCmd = app.add_subcommand("events", "watch emergencies, node and bridge events");
    eventsCmd->add_option("--duration", a.seconds, "seconds to watch (default: until Ctrl-C)");
    eventsCmd->callback([&] { run = [&] { events(a.seconds); }; });

    auto *recordCmd = app.add_subcommand("record", "record received PDOs and emergencies to a file");
    // The help takes its suffixes from traceSuffixList, so a change to that list shows here
    // without an edit.
    recordCmd
        ->add_option("FILE", a.recordPath,
                     std::string("the file; its suffix names the format: ") + velk::canopen::traceSuffixList)
        ->required();
    recordCmd->add_option("COBID", a.cobIds, "COB-IDs to register first");
    recordCmd->add_option("--duration", a.seconds, "seconds to record (default: until Ctrl-C)");
    recordCmd->add_option("--channel", a.channel, "the bus's name in .log lines and .trc and .pcapng headers")
        ->capture_default_str();
    recordCmd->add_option("--eds", a.recordSheet, "with --node, a .csv column per value the node's TPDOs map");
    recordCmd->add_option("--node", a.recordNode, "the node whose TPDO mappings --eds names");
    recordCmd->callback(
        [&] { run = [&] { record(a.recordPath, a.cobIds, a.seconds, a.channel, a.recordSheet, a.recordNode); }; });
}

// Raw CAN frames in can-utils' notation, for those who know cansend and
// candump.
void addCanCommands(CLI::App &app, Arguments &a, Run &run) {
    auto *sendCmd = app.add_subcommand("cansend", "send one CAN frame written as can-utils' cansend takes it");
    sendCmd->add_option("FRAME", a.canFrame, "ID#DATA (e.g. 123#DEADBEEF, 1F3#11.22.33, 5AA#) or ID#R, ID#R0..ID#R8")
        ->required();
    sendCmd->callback([&] { run = [&] { cansend(a.canFrame); }; });

    auto *dumpCmd = app.add_subcommand("candump", "print received CAN frames as candump -L lines");
    dumpCmd->add_option("FILTER", a.canFilters,
                        "ID, ID:MASK or ID~MASK in hex, several or comma-separated (default: every identifier)");
    // The limits are written as std::uint64_t so that the check works in the type of dumpCount;
    // the upper one, 10^12, does not fit in 32 bits. Refusing 0 leaves it free to mean that no
    // count was given.
    dumpCmd->add_option("-n,--count", a.dumpCount, "end after this many frames")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000000000}));
    dumpCmd->add_option("--duration", a.seconds, "seconds to listen (default: until Ctrl-C)");
    dumpCmd->add_option("--channel", a.channel, "the bus's name in the lines")->capture_default_str();
    dumpCmd->add_option("--buffer", a.dumpQueue, "frames that may wait for a slow reader; those past it are lost")
        ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}))
        ->capture_default_str();
    // filteredIds is called when the command runs, not during the parse, so a Failure from it
    // would reach main's second try and be shown there.
    dumpCmd->callback(
        [&] { run = [&] { candump(filteredIds(a.canFilters), a.dumpCount, a.seconds, a.channel, a.dumpQueue); }; });
}

// The whole tool shown at once: a guided tour, and velkgate's dashboard.
void addShowcaseCommands(CLI::App &app, Arguments &a, Run &run) {
    app.add_subcommand("tour", "the whole job on the simulated bridge (needs --sim)")->callback([&] { run = tour; });

    auto *uiCmd = app.add_subcommand("ui", "start velkgate's dashboard for the bridge and print the address to open");
    uiCmd->add_option("--http", a.uiOptions.http, "ADDRESS:PORT to serve it on (dotted IPv4)")->capture_default_str();
    uiCmd->add_option("--eds", a.uiOptions.sheets,
                      "NODE:FILE, the node's data sheet (repeatable; with --sim the "
                      "simulated nodes' own by default)");
    uiCmd->add_option("--commands", a.uiOptions.commands, "read-only, read-write or off")->capture_default_str();
    uiCmd->callback([&] { run = [&] { ui(a.uiOptions); }; });
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkcan: drive a CANopen network through an Ethernet-to-CAN bridge"};
    // Exactly one command per call, which is what lets the commands share one Arguments and one
    // run.
    app.require_subcommand(1);
    // A subcommand inherits this and the setting below at the moment it is created, so both have
    // to come before the add...Commands calls. Falling through lets 'velkcan sdo read 5 0x1018 1
    // --json' hand --json up to the app.
    app.fallthrough();
    // Options are written --like-this everywhere; a path such as /data/x.eds
    // given on Windows must stay a path, not become an option "/data".
    app.allow_windows_style_options(false);
    Options options;
    addConnectionOptions(app, options);

    // The order here is the order --help lists the commands in.
    Arguments arguments;
    // Lives in main beside arguments, since the callbacks hold references to both and are called
    // from app.parse.
    Run run;
    addBridgeCommands(app, arguments, run);
    addNodeCommands(app, arguments, run);
    addSdoCommands(app, arguments, run);
    addPdoCommands(app, arguments, run);
    addNetworkCommands(app, arguments, run);
    addEventCommands(app, arguments, run);
    addCanCommands(app, arguments, run);
    addShowcaseCommands(app, arguments, run);

    try {
        // The picked command's callback fires in here, once its options are stored.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help comes this way too: CLI11 throws for it, and exit prints the help and returns 0.
        // For a real error it prints the message and returns a code other than 0.
        return app.exit(e);
    }
    // The option's check lets 1..999 through, so --timeout 200 is not refused but becomes 1000
    // here.
    if (options.timeout < 1000) options.timeout = 1000;
    setOptions(options);
    printJson(options.json);
#ifdef _WIN32
    WSADATA winsock;  // for host-name lookups of the tool's own
    // Windows wants this before the process's first socket or host-name call, so it stands ahead
    // of the simulator and the command.
    WSAStartup(MAKEWORD(2, 2), &winsock);
#endif
    // Set before the simulator and the command start, so that from then on Ctrl-C calls
    // interrupt() instead of ending the process at once.
    signal(SIGINT, onInterrupt);
    try {
        // Inside the try, so that a Failure while starting is shown like one from the command, and
        // before run, so that the command finds the bridge started.
        if (options.sim) startSimulator();
        // Not empty here: a parse that returns has picked one command, and each command's callback
        // sets run.
        run();
    } catch (const Failure &f) {
        showFailure(f);
        return 1;
    }
    return 0;
}
