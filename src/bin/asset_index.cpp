// asset_index CONTENT: builds the asset index (index/textures.json and index/planes.json) of a
// content folder.

#include <cstdio>

#include <fmt/format.h>

#include "nitro/assetindex.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: asset_index CONTENT\n");
        return 1;
    }
    if (auto written = km::write_asset_index(argv[1]); !written) {
        fmt::print(stderr, "{}\n", written.error().text);
        return 1;
    }
    return 0;
}
