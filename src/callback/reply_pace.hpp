// How quickly a receiver that tells no arrival times hands over the replies of one kind.
//
// Such a receiver hands over a frame that is already on the line as soon as it is asked, and a
// reply only once it has come. A reply handed over about as quickly as a waiting frame may
// therefore have been on the line before its request went out (a stray, a reply that came
// twice, a late one): it is in doubt. One handed over clearly later was waited for. What
// "quickly" means is this receiver's own, learnt from the replies it was seen to wait for and
// from the frames it was seen to hand over from the line (a look before a request that found
// one). Until it has seen such a frame, a reply taken in less than half the usual time is in
// doubt.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace qv::callback {

class ReplyPace {
public:
    using Duration = std::chrono::steady_clock::duration;

    // No hand answers this soon after it is asked: a frame handed over quicker was waiting.
    static constexpr Duration kAtOnce = std::chrono::microseconds(100);
    // A reply waited for takes at least this many times as long as a waiting frame's hand-over,
    // or the two cannot be told apart and every reply is in doubt.
    static constexpr int kClearlyLonger = 2;

    // Whether a reply handed over in `took` may have waited on the line before it was asked for.
    bool in_doubt(Duration took) const { return took < cutoff(); }
    // A reply the receiver waited for, handed over in `took`.
    void waited(Duration took) { waited_.add(took); }
    // A frame found on the line before a request, handed over in `took`. Only one handed over
    // clearly quicker than a reply waited for surely waited: one that came while the receiver was
    // asked (the reply to the request before, back to back) tells nothing.
    void held(Duration took);
    // Replies handed over quicker than this are in doubt; Duration::max() when all are.
    Duration cutoff() const;

private:
    // The last few times of one sort.
    class Times {
    public:
        static constexpr std::size_t kKept = 8;
        void add(Duration d);
        bool empty() const { return count_ == 0; }
        // The lower of the middle two: one slow outlier does not move it.
        Duration median() const;
        Duration least() const;

    private:
        std::array<Duration, kKept> times_{};
        std::size_t count_ = 0;
        std::size_t next_ = 0;
    };

    Times waited_;
    Times held_;
};

}  // namespace qv::callback
