// A bag of point ids held in little memory: the ids packed so far sorted
// and delta-coded, 7 bits a byte (a list of the points near one point
// mostly differ by less than 128, a byte an id instead of four), and those
// added since in a plain tail until the next pack. The bag keeps no order:
// `each` hands out the packed ids ascending, then the tail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cluster::search_mst {

class PackedIds {
public:
    void add(std::uint32_t id) { tail_.push_back(id); }

    std::size_t size() const noexcept { return packed_count_ + tail_.size(); }

    // Moves the tail into the packed ids (a merge of the two sorted runs),
    // each list in storage of exactly its size.
    void pack() {
        if (tail_.empty()) return;
        std::sort(tail_.begin(), tail_.end());
        std::vector<std::uint8_t> out;
        out.reserve(packed_.size() + tail_.size() * 2);
        std::uint32_t last = 0;
        auto put = [&](std::uint32_t id) {
            std::uint32_t delta = id - last;
            last = id;
            while (delta >= 0x80) {
                out.push_back(static_cast<std::uint8_t>(delta | 0x80));
                delta >>= 7;
            }
            out.push_back(static_cast<std::uint8_t>(delta));
        };
        auto t = tail_.begin();
        each_packed([&](std::uint32_t id) {
            for (; t != tail_.end() && *t < id; ++t) put(*t);
            put(id);
        });
        for (; t != tail_.end(); ++t) put(*t);
        packed_count_ += tail_.size();
        out.shrink_to_fit();
        packed_ = std::move(out);
        tail_ = std::vector<std::uint32_t>();
    }

    // Hands every id to f.
    template <class F>
    void each(F&& f) const {
        each_packed(f);
        for (const std::uint32_t id : tail_) f(id);
    }

private:
    template <class F>
    void each_packed(F&& f) const {
        std::uint32_t id = 0;
        std::size_t at = 0;
        while (at < packed_.size()) {
            std::uint32_t delta = 0;
            int shift = 0;
            for (;;) {
                const std::uint8_t b = packed_[at++];
                delta |= static_cast<std::uint32_t>(b & 0x7F) << shift;
                if ((b & 0x80) == 0) break;
                shift += 7;
            }
            id += delta;
            f(id);
        }
    }

    std::vector<std::uint8_t> packed_;
    std::vector<std::uint32_t> tail_;
    std::size_t packed_count_ = 0;
};

}  // namespace cluster::search_mst
