// SPDX-License-Identifier: MIT
// The dashboard's files, compiled into velkgate so that it serves its page
// with nothing installed beside it and nothing fetched from elsewhere.
#pragma once

#include <span>
#include <string_view>

namespace velk::gateway {

struct WebAsset {
    std::string_view path;  // as requested, e.g. "/app.js"
    std::string_view contentType;
    std::string_view body;
};

// Empty when velkgate was built without npm, which brings the chart library.
std::span<const WebAsset> webAssets();

}  // namespace velk::gateway
