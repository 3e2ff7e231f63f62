// An executor that marks every handler it runs with a tag, so that code called synchronously
// from inside a coroutine can tell which top-level operation it belongs to. It forwards
// everything else to the executor it wraps and adds no hop of its own: a coroutine on a
// worker's io_context resumes in the completing handler, without a strand's queue between.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace qv::rt {

namespace detail {
inline thread_local const void* t_current_tag = nullptr;
inline thread_local const void* t_start_here = nullptr;
}  // namespace detail

// The tag of the handler running on this thread, or null.
inline const void* current_tag() noexcept { return detail::t_current_tag; }

// While alive, the first handler given to an executor with `tag` runs at once on the calling
// thread instead of going to the executor's thread: a coroutine spawned meanwhile runs here up
// to its first wait, and resumes on the executor's thread from there.
class StartHere {
public:
    explicit StartHere(const void* tag) noexcept : prev_(std::exchange(detail::t_start_here, tag)) {}
    ~StartHere() { detail::t_start_here = prev_; }
    StartHere(const StartHere&) = delete;
    StartHere& operator=(const StartHere&) = delete;

private:
    const void* prev_;
};

template <typename Inner>
class TaggedExecutor {
public:
    TaggedExecutor(Inner inner, const void* tag) noexcept : inner_(std::move(inner)), tag_(tag) {}

    const Inner& inner() const noexcept { return inner_; }
    const void* tag() const noexcept { return tag_; }

    template <typename Property>
    auto query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
        -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                            typename asio::query_result<const Inner&, Property>::type> {
        return asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> std::enable_if_t<asio::can_require<const Inner&, Property>::value,
                            TaggedExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
        return {asio::require(inner_, p), tag_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> std::enable_if_t<asio::can_prefer<const Inner&, Property>::value,
                            TaggedExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
        return {asio::prefer(inner_, p), tag_};
    }

    template <typename Function>
    void execute(Function&& f) const {
        if (tag_ && detail::t_start_here == tag_) {
            detail::t_start_here = nullptr;
            Scoped<std::decay_t<Function>>{std::forward<Function>(f), tag_}();
            return;
        }
        asio::execution::execute(inner_, Scoped<std::decay_t<Function>>{std::forward<Function>(f), tag_});
    }

    friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
        return a.tag_ == b.tag_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept { return !(a == b); }

private:
    template <typename F>
    struct Scoped {
        F f;
        const void* tag;
        void operator()() {
            struct Restore {
                const void* prev;
                ~Restore() { detail::t_current_tag = prev; }
            } restore{std::exchange(detail::t_current_tag, tag)};
            f();
        }
    };

    Inner inner_;
    const void* tag_;
};

}  // namespace qv::rt
