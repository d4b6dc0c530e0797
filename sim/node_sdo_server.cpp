// SPDX-License-Identifier: MIT
#include "node_sdo_server.h"

#include <algorithm>

#include "canopen/abort_code.h"

namespace velk::sim {
namespace {

using canopen::AbortCode;
constexpr std::uint32_t abortToggle = abortCodeOf(AbortCode::toggleBitNotAlternated);
constexpr std::uint32_t abortCommand = abortCodeOf(AbortCode::commandSpecifierUnknown);
constexpr std::uint32_t abortBlockSize = abortCodeOf(AbortCode::invalidBlockSize);
constexpr std::uint32_t abortCrc = abortCodeOf(AbortCode::crcError);

constexpr std::uint8_t clientAbort = 0x80;
constexpr std::size_t segmentBytes = 7;
// Sequence numbers have 7 bits: the most a sub-block can hold, and what the
// server asks the client to send in one.
constexpr std::uint8_t maxBlockSize = 127;
// A buffer larger than this is given back when its transfer ends: a node
// that once moved a large domain does not hold that memory for good.
constexpr std::size_t keptCapacity = 64 * 1024;

std::uint32_t le32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void putLe32(std::uint8_t *bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint8_t byte(unsigned value) { return static_cast<std::uint8_t>(value); }

// CRC-16-CCITT, polynomial 0x1021, starting at 0, most significant bit first.
constexpr std::array<std::uint16_t, 256> crcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}();

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t b : bytes) crc = static_cast<std::uint16_t>(crc << 8 ^ crcTable[(crc >> 8 ^ b) & 0xFF]);
    return crc;
}

}  // namespace

NodeSdoServer::NodeSdoServer(std::uint8_t node, DownloadEnded ended) : node_(node), ended_(std::move(ended)) {}

void NodeSdoServer::onRequest(ObjectDictionary &od, std::span<const std::uint8_t> request,
                              std::vector<CanFrame> *answers) {
    answers_ = answers;
    if (request.size() < 8) {
        // Answered rather than ignored: the client sees its frame was
        // malformed, where silence would look like a node that is not there.
        abort(abortCommand);
        answers_ = nullptr;
        return;
    }
    Frame r;
    std::copy_n(request.begin(), r.size(), r.begin());
    const unsigned command = r[0] >> 5;
    // In a sub-block every frame is a segment but 0x80, whose sequence number
    // 0 no segment has.
    if (r[0] == clientAbort || (command == 4 && state_ != State::blockDownloading)) {
        // Logged with the client's code; one of 0 must not read as taken.
        if (downloading()) logDownload(le32(&r[4]) != 0 ? le32(&r[4]) : abortGeneral);
        end();
    } else if (state_ == State::blockDownloading) {
        blockDownloadSegment(r);
    } else {
        switch (command) {
        case 0: downloadSegment(od, r); break;
        case 1: initiateDownload(od, r); break;
        case 2: initiateUpload(od, r); break;
        case 3: uploadSegment(r); break;
        case 5:
            if ((r[0] & 0x03) == 0)
                initiateBlockUpload(od, r);
            else
                blockUpload(r);
            break;
        case 6:
            if (r[0] & 0x01)
                endBlockDownload(od, r);
            else
                initiateBlockDownload(od, r);
            break;
        default: abort(abortCommand);
        }
    }
    answers_ = nullptr;
}

void NodeSdoServer::reset() { end(); }

void NodeSdoServer::begin(const Frame &request) {
    end();
    index_ = static_cast<std::uint16_t>(request[1] | request[2] << 8);
    subindex_ = request[3];
}

void NodeSdoServer::initiateDownload(ObjectDictionary &od, const Frame &r) {
    begin(r);
    const bool expedited = r[0] & 0x02, sized = r[0] & 0x01;
    if (!expedited) {
        if (startDownload(od, sized, le32(&r[4]), State::downloading)) answer(withIndex(0x60));
        return;
    }
    std::size_t length = 4;
    if (sized) {
        length -= r[0] >> 2 & 0x03;
    } else if (const OdEntry *entry = od.entry(index_, subindex_);
               entry && entry->value.size() < length && od.checkWrite(index_, subindex_, length) == abortTooLong) {
        // Of a value of unknown length, as much as the entry takes: a
        // client writing a 16-bit entry this way means its first two bytes.
        length = entry->value.size();
    }
    data_.assign(r.begin() + 4, r.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    sizeKnown_ = false;
    state_ = State::downloading;
    finishDownload(od, withIndex(0x60));
}

void NodeSdoServer::downloadSegment(ObjectDictionary &od, const Frame &r) {
    if (state_ != State::downloading) return abort(abortCommand);
    if (((r[0] & 0x10) != 0) != toggle_) return abort(abortToggle);
    const std::size_t count = segmentBytes - (r[0] >> 1 & 0x07);
    const std::size_t room = sizeKnown_ ? size_ : maxEntrySize;
    if (data_.size() + count > room) return abort(abortTooLong);
    take(&r[1], count, room);
    const Frame done{byte(0x20 | (toggle_ ? 0x10 : 0))};
    toggle_ = !toggle_;
    if (r[0] & 0x01)
        finishDownload(od, done);
    else
        answer(done);
}

void NodeSdoServer::initiateUpload(ObjectDictionary &od, const Frame &r) {
    begin(r);
    if (startUpload(od)) answerUpload();
}

void NodeSdoServer::answerUpload() {
    const std::size_t size = data_.size();
    if (size >= 1 && size <= 4) {
        Frame expedited = withIndex(byte(0x43 | static_cast<unsigned>(4 - size) << 2));
        std::copy(data_.begin(), data_.end(), expedited.begin() + 4);
        answer(expedited);
        return end();
    }
    Frame segmented = withIndex(0x41);
    putLe32(&segmented[4], static_cast<std::uint32_t>(size));
    answer(segmented);
    state_ = State::uploading;
}

void NodeSdoServer::uploadSegment(const Frame &r) {
    if (state_ != State::uploading) return abort(abortCommand);
    if (((r[0] & 0x10) != 0) != toggle_) return abort(abortToggle);
    const std::size_t count = std::min(segmentBytes, data_.size() - offset_);
    const bool last = offset_ + count == data_.size();
    Frame segment{
        byte((toggle_ ? 0x10u : 0u) | static_cast<unsigned>(segmentBytes - count) << 1 | (last ? 0x01u : 0u))};
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), count, segment.begin() + 1);
    offset_ += count;
    toggle_ = !toggle_;
    answer(segment);
    if (last) end();
}

void NodeSdoServer::initiateBlockDownload(ObjectDictionary &od, const Frame &r) {
    begin(r);
    if (!startDownload(od, r[0] & 0x02, le32(&r[4]), State::blockDownloading)) return;
    crc_ = r[0] & 0x04;
    Frame ready = withIndex(0xA4);  // with a CRC, if the client has one
    ready[4] = maxBlockSize;
    answer(ready);
}

void NodeSdoServer::blockDownloadSegment(const Frame &r) {
    const std::uint8_t sequence = r[0] & 0x7F;
    const bool last = r[0] & 0x80;
    if (sequence == 0) return abort(abortInvalidSequence);
    // Any other number is a segment after one that went missing: dropped, as
    // is the rest of the sub-block, and the acknowledgement tells the client
    // where to go on from.
    if (sequence == sequence_ + 1) {
        if (data_.size() + segmentBytes > blockRoom()) return abort(abortTooLong);
        take(&r[1], segmentBytes, blockRoom());
        sequence_ = sequence;
        last_ = last;
    }
    if (!last && sequence != maxBlockSize) return;
    const Frame acknowledged{0xA2, sequence_, maxBlockSize};
    answer(acknowledged);
    sequence_ = 0;
    if (last_) state_ = State::blockDownloadEnding;
}

void NodeSdoServer::endBlockDownload(ObjectDictionary &od, const Frame &r) {
    if (state_ != State::blockDownloadEnding) return abort(abortCommand);
    // The last segment came whole, so there are at least the 7 bytes said
    // to be none of the value.
    data_.resize(data_.size() - (r[0] >> 2 & 0x07));
    if (crc_ && crc16(data_) != (r[1] | r[2] << 8)) return abort(abortCrc);
    finishDownload(od, Frame{0xA1});
}

void NodeSdoServer::initiateBlockUpload(ObjectDictionary &od, const Frame &r) {
    begin(r);
    if (!startUpload(od)) return;
    const std::uint8_t blocks = r[4], threshold = r[5];
    if (blocks == 0 || blocks > maxBlockSize) return abort(abortBlockSize);
    // A value no longer than the client's threshold goes the normal way.
    if (threshold != 0 && data_.size() <= threshold) return answerUpload();
    crc_ = r[0] & 0x04;
    blockSize_ = blocks;
    Frame ready = withIndex(0xC6);  // with a CRC and the size
    putLe32(&ready[4], static_cast<std::uint32_t>(data_.size()));
    answer(ready);
    state_ = State::blockUploadStarting;
}

void NodeSdoServer::blockUpload(const Frame &r) {
    switch (r[0] & 0x03) {
    case 3:  // start
        if (state_ != State::blockUploadStarting) return abort(abortCommand);
        return sendSubBlock();
    case 2: {  // a sub-block's acknowledgement
        if (state_ != State::blockUploading) return abort(abortCommand);
        const std::uint8_t taken = r[1], blocks = r[2];
        if (taken > sequence_) return abort(abortInvalidSequence);
        if (blocks == 0 || blocks > maxBlockSize) return abort(abortBlockSize);
        if (last_ && taken == sequence_) {
            const std::size_t tail = data_.size() % segmentBytes;
            const std::size_t unused = data_.empty() ? segmentBytes : (tail ? segmentBytes - tail : 0);
            const std::uint16_t crc = crc_ ? crc16(data_) : 0;
            answer(Frame{byte(0xC1 | static_cast<unsigned>(unused) << 2), byte(crc), byte(crc >> 8u)});
            state_ = State::blockUploadEnding;
            return;
        }
        // What the client missed comes again, in a sub-block of the size it
        // asks for now.
        offset_ += taken * segmentBytes;
        blockSize_ = blocks;
        return sendSubBlock();
    }
    default:  // the end
        if (state_ != State::blockUploadEnding) return abort(abortCommand);
        return end();
    }
}

void NodeSdoServer::sendSubBlock() {
    std::size_t at = offset_;
    sequence_ = 0;
    last_ = false;
    while (sequence_ < blockSize_ && !last_) {
        const std::size_t count = std::min(segmentBytes, data_.size() - at);
        last_ = at + count == data_.size();
        Frame segment{byte(++sequence_ | (last_ ? 0x80 : 0))};
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at), count, segment.begin() + 1);
        at += count;
        answer(segment);
    }
    state_ = State::blockUploading;
}

bool NodeSdoServer::startDownload(const ObjectDictionary &od, bool sizeKnown, std::size_t size, State state) {
    state_ = state;
    sizeKnown_ = sizeKnown;
    size_ = sizeKnown ? size : 0;
    SdoAbort why = od.checkWrite(index_, subindex_, size_);
    // Of a value of unknown length, only whether the entry takes writes: its
    // length is checked once it is whole.
    if (!sizeKnown && why == abortTooShort) why = abortNone;
    if (why != abortNone) {
        abort(why);
        return false;
    }
    return true;
}

void NodeSdoServer::take(const std::uint8_t *bytes, std::size_t count, std::size_t room) {
    // Grown as the value comes, not as announced: a client that says 16 MiB
    // and sends nothing costs nothing. Never beyond the room it may fill.
    if (data_.size() + count > data_.capacity())
        data_.reserve(std::min(room, std::max(data_.size() + count, 2 * data_.capacity())));
    data_.insert(data_.end(), bytes, bytes + count);
}

std::size_t NodeSdoServer::blockRoom() const {
    // The value, with the up to 7 bytes of the last segment that are none
    // of it: no more segments than that takes.
    const std::size_t size = sizeKnown_ ? std::max<std::size_t>(size_, 1) : maxEntrySize;
    return (size + segmentBytes - 1) / segmentBytes * segmentBytes;
}

bool NodeSdoServer::startUpload(const ObjectDictionary &od) {
    if (SdoAbort why = od.read(index_, subindex_, &data_)) {
        abort(why);
        return false;
    }
    offset_ = 0;
    return true;
}

void NodeSdoServer::finishDownload(ObjectDictionary &od, const Frame &done) {
    if (sizeKnown_ && data_.size() != size_) return abort(data_.size() > size_ ? abortTooLong : abortLengthMismatch);
    SdoWriteRecord record = recordOf(abortNone);
    record.abort = od.write(index_, subindex_, std::move(data_));
    data_.clear();
    if (ended_) ended_(record);
    state_ = State::idle;  // logged: the abort below must not log it again
    if (record.abort != abortNone) return abort(record.abort);
    answer(done);
    end();
}

NodeSdoServer::Frame NodeSdoServer::withIndex(std::uint8_t command) const {
    return {command, byte(index_), byte(index_ >> 8), subindex_};
}

void NodeSdoServer::answer(const Frame &frame) {
    answers_->push_back({static_cast<std::uint16_t>(sdoResponseBase + node_), false, 8, frame});
}

void NodeSdoServer::abort(std::uint32_t code) {
    Frame frame = withIndex(clientAbort);
    putLe32(&frame[4], code);
    answer(frame);
    if (downloading()) logDownload(code);
    end();
}

SdoWriteRecord NodeSdoServer::recordOf(std::uint32_t abort) const {
    const auto head = static_cast<std::ptrdiff_t>(std::min(data_.size(), SdoWriteRecord::maxHead));
    return {node_, index_, subindex_, {data_.begin(), data_.begin() + head}, data_.size(), abort};
}

void NodeSdoServer::logDownload(std::uint32_t abort) {
    if (ended_) ended_(recordOf(abort));
}

void NodeSdoServer::end() {
    state_ = State::idle;
    index_ = 0;
    subindex_ = 0;
    if (data_.capacity() > keptCapacity)
        std::vector<std::uint8_t>().swap(data_);
    else
        data_.clear();
    sizeKnown_ = false;
    size_ = offset_ = 0;
    toggle_ = crc_ = last_ = false;
    blockSize_ = sequence_ = 0;
}

bool NodeSdoServer::downloading() const {
    return state_ == State::downloading || state_ == State::blockDownloading || state_ == State::blockDownloadEnding;
}

}  // namespace velk::sim
