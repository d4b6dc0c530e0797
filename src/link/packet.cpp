// SPDX-License-Identifier: MIT
#include "link/packet.h"

namespace velk {

// Maps a message id to a string literal through one stateless switch, so the pointer stays valid
// for the whole run, needs no freeing, and may be asked for from several threads at once.
const char *msgIdName(MsgId id) {
    switch (id) {
    case MsgId::getFirmwareVersion: return "MSGID_GETFIRMWAREVERSION";
    case MsgId::setCanConfig: return "MSGID_SETCANCONFIG";
    case MsgId::checkNodeExists: return "MSGID_CHECKNODEEXISTS";
    case MsgId::enumNodes: return "MSGID_ENUMNODES";
    case MsgId::lastNodeState: return "MSGID_LASTNODESTATE";
    case MsgId::addReceivePdo: return "MSGID_ADDRECEIVEPDO";
    case MsgId::clearReceivePdos: return "MSGID_CLEARRECEIVEPDOS";
    case MsgId::transmitPdo: return "MSGID_TRANSMITPDO";
    case MsgId::sdoReadStart: return "MSGID_SDOREADSTART";
    case MsgId::sdoReadBlock: return "MSGID_SDOREADBLOCK";
    case MsgId::sdoWriteStart: return "MSGID_SDOWRITESTART";
    case MsgId::sdoWriteBlock: return "MSGID_SDOWRITEBLOCK";
    case MsgId::getLastBridgeError: return "MSGID_GETLASTBRIDGEERROR";
    case MsgId::nmtCommand: return "MSGID_NMTCOMMAND";
    case MsgId::reset: return "MSGID_RESET";
    case MsgId::getCanConfig: return "MSGID_GETCANCONFIG";
    // Catches a value cast to MsgId that matches no case, so the result is never null. It also
    // keeps the compiler from naming an enumerator left without a case: a new id needs its line
    // added here by hand.
    default: return "MSGID_UNKNOWN";
    }
}

}  // namespace velk
