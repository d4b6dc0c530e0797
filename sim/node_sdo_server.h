// SPDX-License-Identifier: MIT
// A node's SDO server as it answers on the bus: CiA 301's expedited,
// segmented and block transfers by 8-byte frames, on the node's object
// dictionary. The bridge's own SDO service and the host's raw frames both
// end here, so that both see one dictionary and one transfer state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "can_frame.h"
#include "object_dictionary.h"

namespace velk::sim {

// Not thread-safe: the simulator calls it under its state lock only.
class NodeSdoServer {
public:
    // Called once for every download that ends, taken (abort 0) or refused,
    // with the first SdoWriteRecord::maxHead bytes of what came.
    using DownloadEnded = std::function<void(const SdoWriteRecord &)>;

    explicit NodeSdoServer(std::uint8_t node, DownloadEnded ended = {});

    // The frames the server answers one request with (the data of a frame
    // on 0x600 + node; fewer than 8 bytes are a malformed request): appended
    // to `answers`, each on 0x580 + node with 8 data bytes. None for a
    // request it stays silent to (a block download's segments before the
    // last of a block); many for a block upload's sub-block.
    void onRequest(ObjectDictionary &od, std::span<const std::uint8_t> request, std::vector<CanFrame> *answers);

    // A reset of the node: any transfer in progress is dropped unanswered.
    void reset();

    // Whether a transfer is in progress, and how many bytes the server holds
    // for it (the value read, or what has come of the value written).
    bool busy() const { return state_ != State::idle; }
    std::size_t heldBytes() const { return data_.capacity(); }

private:
    using Frame = std::array<std::uint8_t, 8>;
    enum class State : std::uint8_t {
        idle,
        downloading,          // segments of a segmented download
        uploading,            // requests for the segments of an upload
        blockDownloading,     // the segments of a sub-block
        blockDownloadEnding,  // the last segment came: the end request
        blockUploadStarting,  // the client's start
        blockUploading,       // a sub-block was sent: its acknowledgement
        blockUploadEnding,    // the end was sent: the client's answer
    };

    // A new transfer of the request's entry, in place of any in progress.
    void begin(const Frame &request);
    void initiateDownload(ObjectDictionary &od, const Frame &request);
    void downloadSegment(ObjectDictionary &od, const Frame &request);
    void initiateUpload(ObjectDictionary &od, const Frame &request);
    // The answer to an upload's start, once data_ holds the value.
    void answerUpload();
    void uploadSegment(const Frame &request);
    void initiateBlockDownload(ObjectDictionary &od, const Frame &request);
    void blockDownloadSegment(const Frame &request);
    void endBlockDownload(ObjectDictionary &od, const Frame &request);
    void initiateBlockUpload(ObjectDictionary &od, const Frame &request);
    void blockUpload(const Frame &request);
    void sendSubBlock();

    // Whether a download of `size` bytes (if known) may start, as `state`;
    // aborts, and logs the download, if not.
    bool startDownload(const ObjectDictionary &od, bool sizeKnown, std::size_t size, State state);
    // Appends what came to data_, which may hold `room` bytes at most.
    void take(const std::uint8_t *bytes, std::size_t count, std::size_t room);
    // How many bytes a block download's segments may bring.
    std::size_t blockRoom() const;
    // Reads the value into data_; aborts if there is none to read.
    bool startUpload(const ObjectDictionary &od);
    // Writes data_ as the whole value and answers `done` if it is taken.
    void finishDownload(ObjectDictionary &od, const Frame &done);

    Frame withIndex(std::uint8_t command) const;
    void answer(const Frame &frame);
    // Tells the client the transfer ends for `code`, and ends it.
    void abort(std::uint32_t code);
    SdoWriteRecord recordOf(std::uint32_t abort) const;
    void logDownload(std::uint32_t abort);
    // Back to no transfer, without a word to the client.
    void end();
    bool downloading() const;

    std::uint8_t node_;
    DownloadEnded ended_;
    std::vector<CanFrame> *answers_ = nullptr;  // during onRequest only

    State state_ = State::idle;
    std::uint16_t index_ = 0;
    std::uint8_t subindex_ = 0;
    std::vector<std::uint8_t> data_;  // the value uploaded, or what has come of the one downloaded
    bool sizeKnown_ = false;          // download: whether the client gave its size
    std::size_t size_ = 0;            // download: the size the client gave
    std::size_t offset_ = 0;          // upload: bytes sent (block: up to the current sub-block)
    bool toggle_ = false;
    bool crc_ = false;            // block: whether both sides check a CRC
    std::uint8_t blockSize_ = 0;  // block upload: the segments of a sub-block the client takes
    std::uint8_t sequence_ = 0;   // block: last segment taken (download) or sent (upload) in the sub-block
    bool last_ = false;           // block: the segment with the value's last byte was taken / sent
};

}  // namespace velk::sim
