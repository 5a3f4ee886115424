// The cartridge port's data register: the reply of the last command, word by word, 0xFF past
// its end.

#include "guest/ram.hpp"

namespace km {

u32 card_data_port_read(MemoryBus& bus) {
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) {
        const u64 at = bus.card_pos + i;
        const u8 byte = at < bus.card_data.size() ? bus.card_data[at] : 0xFF;
        value |= u32{byte} << (8 * i);
    }
    bus.card_pos += 4;
    return value;
}

}  // namespace km
