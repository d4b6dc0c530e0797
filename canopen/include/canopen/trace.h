// SPDX-License-Identifier: MIT
// The recording formats live in trace/, apart from the CANopen knowledge;
// this header gives their names a canopen:: spelling too, for the code
// that writes them so.
#pragma once

#include "canopen/warning.h"
#include "trace/trace.h"

namespace velk::canopen {

using trace::Direction;
using trace::maxTraceInstant;
using trace::readTrace;
using trace::Trace;
using trace::TraceComment;
using trace::TraceFormat;
using trace::traceFormatOfPath;
using trace::TraceFrame;
using trace::TraceItem;
using trace::traceSuffix;
using trace::traceSuffixList;
using trace::TraceWriter;

}  // namespace velk::canopen
