// Decoders of the console's compression formats.

#include "content/lz.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"

namespace {

// Shared driver for decoders that take a span and return an optional: read the one file, decode
// it, and write the raw result to standard output. The same LZ77 message is shown whichever
// decoder failed.
int run_lz_file(const kmdev::Args& args, const kmdev::Command& command,
                std::optional<km::Bytes> (*decode)(km::ByteSpan)) {
    if (args.size() != 1) return kmdev::usage(command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto out = decode(*bytes);
    if (!out) return kmdev::fail("not a valid LZ77 stream");
    kmdev::write_stdout(*out);
    return 0;
}

int run_lz(const kmdev::Args& args);
int run_lz10(const kmdev::Args& args);
int run_blz(const kmdev::Args& args);

const kmdev::Command lz_command{"lz", "FILE", run_lz};
const kmdev::Command lz10_command{"lz10", "FILE", run_lz10};
const kmdev::Command blz_command{"blz", "FILE", run_blz};

// lz and lz10 differ only in the decoder they pass; each passes its own command so that usage
// names it.
int run_lz(const kmdev::Args& args) {
    return run_lz_file(args, lz_command, km::lz_decompress);
}
int run_lz10(const kmdev::Args& args) {
    return run_lz_file(args, lz10_command, km::lz10_decompress);
}

int run_blz(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(blz_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    // blz_decompress also receives the whole file size, and its error is shown with
    // display_for_file rather than plain text.
    auto out = km::blz_decompress(*bytes, bytes->size());
    if (!out) return kmdev::fail(out.error().display_for_file());
    kmdev::write_stdout(*out);
    return 0;
}

const kmdev::Register registered_lz[] = {kmdev::Register(lz_command), kmdev::Register(lz10_command),
                                         kmdev::Register(blz_command)};

}  // namespace
