// The eight buffer classes and PressureDetailedItem. Every method takes the buffer's mutex
// once, keeping the interpreter lock (a writer never holds the mutex while waiting for
// anything), and builds Python objects only after the mutex is released.
#include "python/py_shared_buffer.hpp"

#include "python/py_records_common.hpp"

namespace qv::py {

namespace {

using namespace halvex;

// A record moved into a new Python object of its data class; numbers become ints.
template <typename T>
Ref object_of(T&& value) {
    using V = std::decay_t<T>;
    // decay_t strips references and const so that the test sees the plain type. Since this is if
    // constexpr, the branch not taken is never compiled for V, and a number type needs no
    // make_instance.
    if constexpr (BoundClass<V>) return make_instance<V>(std::forward<T>(value));
    else return to_py(value);
}

// Overload resolution prefers this version for an rvalue optional because it is more specialised
// than the general one. An lvalue optional would not match it, so callers must pass a temporary or
// use std::move.
template <typename T>
Ref object_of(std::optional<T>&& value) {
    // An empty optional becomes None, which is how Python learns that a queue had no latest item.
    if (!value) return Ref::borrow(Py_None);
    return object_of(std::move(*value));
}

// The vector is consumed: its elements are moved into the new objects one by one. An empty vector
// gives an empty list, not None.
template <typename T>
Ref list_of(std::vector<T>&& values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SetItem takes over the reference it is given, so release hands it on. Keeping
        // ownership in the Ref as well would drop the reference twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), object_of(std::move(values[i])).release());
    }
    return list;
}

// The vector overload must stay above this one. Ordinary name lookup in the requires test sees
// just the overloads declared before it, and without the vector version the test could turn false
// and send a whole vector to object_of.
template <typename T, std::size_t N>
Ref list_of(std::array<T, N>&& values) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i) {
        Ref item;
        // Vector elements become inner lists and other elements become single objects. An array of
        // vectors thus gives a list of lists, while an array of optionals gives a flat list that
        // may contain None.
        if constexpr (requires { list_of(std::move(values[i])); }) item = list_of(std::move(values[i]));
        else item = object_of(std::move(values[i]));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

// ---- Texts of each class -------------------------------------------------------------------

struct SingleQueueDocs {
    static constexpr const char* is_empty = "Check if the buffer is empty";
    static constexpr const char* clear = "Clear the buffer";
    // A null text also works as a switch: buffer_spec and buffer_methods leave the method out when
    // they find nullptr. A specialisation turns the method on by hiding this member with a text of
    // its own.
    static constexpr const char* pop_latest = nullptr;  // no pop_latest method
    // Switches peek_all in the same way. A bool is enough here because kPeekAll has one fixed text
    // for every class.
    static constexpr bool peek_all = false;
};

// Declared but not defined, so a buffer type without its own specialisation fails to compile and
// cannot end up as a class with no texts.
template <typename B>
struct Docs;

template <>
struct Docs<MotorStatusBuffer> : SingleQueueDocs {
    static constexpr const char* doc =
        "Motor status shared buffer\n\nUses shared memory + polling mode to avoid GIL overhead from callbacks\nSDK "
        "side writes quickly, Python/C side reads on demand";
    static constexpr const char* pop_all = "Get all pending motor status data";
    // Hiding the two inherited defaults gives this class both pop_latest and peek_all, making it
    // the one with the full single-queue method set.
    static constexpr const char* pop_latest = "Get the latest N motor status data items";
    static constexpr bool peek_all = true;
};
template <>
struct Docs<V3MotorStatusBuffer> : SingleQueueDocs {
    static constexpr const char* doc =
        "V3 motor status shared buffer for Zelto3 devices\n\nUses shared memory + polling mode to avoid GIL overhead "
        "from callbacks.\nStores V3MotorStatusData (23 motors with float position/velocity/current).";
    static constexpr const char* pop_all = "Get all pending V3 motor status data";
    // Turns pop_latest on, while peek_all keeps the inherited false.
    static constexpr const char* pop_latest = "Get the latest N V3 motor status data items";
};
template <>
struct Docs<V3TouchDataBuffer> : SingleQueueDocs {
    static constexpr const char* doc =
        "V3 touch data shared buffer for Zelto3 devices\n\nUses shared memory + polling mode to avoid GIL overhead "
        "from callbacks.\nStores V3TouchData (summary + 11 module pressure arrays).";
    static constexpr const char* pop_all = "Get all pending V3 touch data";
};
template <>
struct Docs<Force3DTouchDataBuffer> : SingleQueueDocs {
    static constexpr const char* doc =
        "Force3D touch data shared buffer\n\nStores Force3DTouchData (4 fingers × 3D force summary + arrays).";
    static constexpr const char* pop_all = "Get all pending Force3D touch data";
};
template <>
struct Docs<ArrayPressureTouchDataBuffer> : SingleQueueDocs {
    static constexpr const char* doc =
        "ArrayPressure touch data shared buffer\n\nStores ArrayPressureTouchData (status + 25 registers = 5 fingers "
        "× 5 params).";
    static constexpr const char* pop_all = "Get all pending ArrayPressure touch data";
};

// Has several queues, so it does not derive from SingleQueueDocs. It supplies the per-finger texts
// in place of pop_latest and peek_all, which the multi-queue branches never look up.
template <>
struct Docs<TouchStatusBuffer> {
    static constexpr const char* doc =
        "Touch sensor status shared buffer\n\nUses shared memory + polling mode to avoid GIL overhead from callbacks";
    static constexpr const char* pop_all = "Get touch data for all fingers";
    static constexpr const char* pop_finger = "Get touch data for a single finger";
    static constexpr const char* pop_latest_all = "Get the latest data for all fingers";
    static constexpr const char* len_all = "Check the number of items in each finger's buffer";
    static constexpr const char* is_empty = nullptr;  // no is_empty method
    static constexpr const char* clear = "Clear all buffers";
    // The range in this text is written by hand, but pop_finger compares with kQueues. If the
    // number of queues changes, the text must change as well.
    static constexpr const char* index_error = "finger_index must be 0-4";
};

struct PressurePartDocs {
    static constexpr const char* pop_all = "";
    static constexpr const char* pop_finger = "";
    static constexpr const char* pop_latest_all = "";
    static constexpr const char* len_all = "";
    // A string literal is a non-null pointer, so the pressure classes do get is_empty, unlike
    // TouchStatusBuffer.
    static constexpr const char* is_empty = "";
    static constexpr const char* clear = "";
    // Six parts, with the palm last, which is one more than the touch status buffer has.
    static constexpr const char* index_error = "finger_index must be 0-5 (0-4=fingers, 5=palm)";
};
template <>
struct Docs<PressureSummaryBuffer> : PressurePartDocs {
    static constexpr const char* doc =
        "Pressure summary buffer (Summary mode)\n\nFor Modulus pressure touch sensor summary data\nOne buffer per "
        "part, storing u16 pressure values";
};
template <>
struct Docs<PressureDetailedBuffer> : PressurePartDocs {
    static constexpr const char* doc =
        "Pressure detailed data buffer (Detailed mode)\n\nFor Modulus pressure touch sensor detailed sensor point "
        "data\nOne buffer per part, storing PressureDetailedItem";
};

// ---- Methods -------------------------------------------------------------------------------

template <typename B>
B make_buffer(std::uint64_t max_size) {
    return B(max_size);
}

template <typename B>
Ref pop_all(B& b) {
    // The buffer returns an array of queues even when there is one. Taking element 0 gives Python
    // a flat list, while several queues give one inner list per queue, including empty ones. The
    // temporary array lives until the end of the full expression, so moving out of its element is
    // valid here.
    if constexpr (B::kQueues == 1) return list_of(std::move(b.pop_all()[0]));
    else return list_of(b.pop_all());
}
template <typename B>
Ref pop_latest(B& b, std::uint64_t count) {
    return list_of(b.pop_latest(count));
}
// The optional result is turned into a record object or None, matching the optional_of type in the
// stubs.
template <typename B>
Ref peek_latest(B& b) {
    return object_of(b.peek_latest());
}
template <typename B>
Ref peek_all(B& b) {
    return list_of(b.peek_all());
}
template <typename B>
std::size_t len(B& b) {
    return b.len();
}
template <typename B>
bool is_empty(B& b) {
    return b.is_empty();
}
template <typename B>
void clear(B& b) {
    b.clear();
}
template <typename B>
Ref pop_finger(B& b, std::uint64_t finger_index) {
    // Refused before the lock is taken: the buffer stays as it was.
    if (finger_index >= B::kQueues) raise(PyExc_ValueError, Docs<B>::index_error);
    // The cast follows the range check on purpose. Where size_t has 32 bits, an index of
    // 4294967296 would become 0 if it were cast first, and the first queue would be emptied
    // instead of the call being refused.
    return list_of(b.pop_queue(static_cast<std::size_t>(finger_index)));
}
// The result has one position per queue, so the list index is the finger or part index. A queue
// without data holds its place with None.
template <typename B>
Ref pop_latest_all(B& b) {
    return list_of(b.pop_latest_all());
}
template <typename B>
std::vector<std::size_t> len_all(B& b) {
    // The lengths are copied into a vector, a return type that the binding and the stub record can
    // both use directly, without a MethodRecordAs override.
    auto lengths = b.len_all();
    return {lengths.begin(), lengths.end()};
}

// These specs are variable templates and are instantiated for B only where they are used. That is
// why kPopLatest may name Docs<B>::pop_latest although the multi-queue Docs have no such member:
// no code asks for that combination.
template <typename B>
inline constexpr FnSpec kNew = records::new_spec(PyClass<B>::name, "(max_size)");
template <typename B>
inline constexpr FnSpec kPopAll{"pop_all", "($self)", Docs<B>::pop_all, PyClass<B>::name, true};
template <typename B>
inline constexpr FnSpec kPopLatest{"pop_latest", "($self, count)", Docs<B>::pop_latest, PyClass<B>::name};
template <typename B>
inline constexpr FnSpec kPeekLatest{"peek_latest", "($self)", "Peek at the latest data without removing it",
                                    PyClass<B>::name, true};
template <typename B>
inline constexpr FnSpec kPeekAll{"peek_all", "($self)", "Peek at all data without removing it", PyClass<B>::name,
                                 true};
template <typename B>
inline constexpr FnSpec kLen{"len", "($self)", "Check the number of items in the buffer", PyClass<B>::name, true};
template <typename B>
inline constexpr FnSpec kIsEmpty{"is_empty", "($self)", Docs<B>::is_empty, PyClass<B>::name, true};
template <typename B>
inline constexpr FnSpec kClear{"clear", "($self)", Docs<B>::clear, PyClass<B>::name, true};
// The argument is an index into the queues and is checked in pop_finger itself, since the
// signature text states no range.
template <typename B>
inline constexpr FnSpec kPopFinger{"pop_finger", "($self, finger_index)", Docs<B>::pop_finger, PyClass<B>::name};
template <typename B>
inline constexpr FnSpec kPopLatestAll{"pop_latest_all", "($self)", Docs<B>::pop_latest_all, PyClass<B>::name, true};
template <typename B>
inline constexpr FnSpec kLenAll{"len_all", "($self)", Docs<B>::len_all, PyClass<B>::name, true};

// The class of buffer kind B with its methods in their fixed order.
template <typename B>
ClassSpec buffer_spec() {
    ClassSpec s = records::constructible_class<kNew<B>, &make_buffer<B>>(Docs<B>::doc);
    s.methods.push_back(method<B, &pop_all<B>, kPopAll<B>>());
    // The queue count must be tested before the Docs switches. Docs of a multi-queue buffer lacks
    // pop_latest and peek_all, and the inner tests compile only because this branch is discarded
    // for such a buffer.
    if constexpr (B::kQueues == 1) {
        if constexpr (Docs<B>::pop_latest != nullptr) s.methods.push_back(method<B, &pop_latest<B>, kPopLatest<B>>());
        s.methods.push_back(method<B, &peek_latest<B>, kPeekLatest<B>>());
        if constexpr (Docs<B>::peek_all) s.methods.push_back(method<B, &peek_all<B>, kPeekAll<B>>());
        s.methods.push_back(method<B, &len<B>, kLen<B>>());
    } else {
        s.methods.push_back(method<B, &pop_finger<B>, kPopFinger<B>>());
        s.methods.push_back(method<B, &pop_latest_all<B>, kPopLatestAll<B>>());
        s.methods.push_back(method<B, &len_all<B>, kLenAll<B>>());
    }
    // Kept outside the queue branches, since both kinds of buffer may have is_empty. Among the
    // eight classes, TouchStatusBuffer alone leaves it out.
    if constexpr (Docs<B>::is_empty != nullptr) s.methods.push_back(method<B, &is_empty<B>, kIsEmpty<B>>());
    s.methods.push_back(method<B, &clear<B>, kClear<B>>());
    return s;
}

// ---- PressureDetailedItem --------------------------------------------------------------------

PyResult<PressureDetailedItem> checked_item(Result<PressureDetailedItem> r) {
    // Turns a failed Result into a Python ValueError with the same message, so both factories
    // report bad input in the same way. The value is read only after this test.
    if (!r) return py_error(PyExc_ValueError, r.error().message());
    return *r;
}
// The sensor values are checked by PressureDetailedItem::finger, not here; a refusal arrives as an
// error Result.
PyResult<PressureDetailedItem> new_finger(std::vector<std::uint16_t> sensors) {
    return checked_item(PressureDetailedItem::finger(sensors));
}
PyResult<PressureDetailedItem> new_palm(std::vector<std::uint16_t> sensors) {
    return checked_item(PressureDetailedItem::palm(sensors));
}
std::vector<std::uint16_t> valid_sensors(const PressureDetailedItem& item) {
    // The range is copied into a vector of its own, so the value handed to Python does not depend
    // on the item staying alive.
    auto s = item.valid_sensors();
    return {s.begin(), s.end()};
}

constexpr FnSpec kNewFinger{"new_finger", "(sensors)", "Create finger data (9 sensor points)",
                            "PressureDetailedItem"};
constexpr FnSpec kNewPalm{"new_palm", "(sensors)", "Create palm data (46 sensor points)", "PressureDetailedItem"};

}  // namespace

// One line per class defines the spec member that PyClass declares, and buffer_spec does the work.
// The macro adds the halvex qualifier, so the argument must be the bare class name.
#define QV_X_BUFFER_SPEC(B) \
    ClassSpec PyClass<halvex::B>::spec() { return buffer_spec<halvex::B>(); }
QV_X_BUFFER_SPEC(MotorStatusBuffer)
QV_X_BUFFER_SPEC(V3MotorStatusBuffer)
QV_X_BUFFER_SPEC(V3TouchDataBuffer)
QV_X_BUFFER_SPEC(TouchStatusBuffer)
QV_X_BUFFER_SPEC(PressureSummaryBuffer)
QV_X_BUFFER_SPEC(PressureDetailedBuffer)
QV_X_BUFFER_SPEC(Force3DTouchDataBuffer)
QV_X_BUFFER_SPEC(ArrayPressureTouchDataBuffer)
#undef QV_X_BUFFER_SPEC

ClassSpec PyClass<halvex::PressureDetailedItem>::spec() {
    // There is no constructor spec; the two static methods below are the way for Python code to
    // build an item, and they choose between the finger and palm forms.
    ClassSpec s = records::produced_class(
        "PressureDetailedItem",
        "Pressure sensor detailed data (Detailed mode)\n\nFor Modulus pressure touch sensor detailed sensor point "
        "data\n- Fingers: 9 sensor points\n- Palm: 46 sensor points");
    s.methods = {static_method<&new_finger, kNewFinger>(), static_method<&new_palm, kNewPalm>()};
    // Bound to a function, not to a member pointer, because the attribute is computed on each read
    // and leaves out the unused entries.
    s.getters = {getter<&valid_sensors>(
        "sensors", "Get valid sensor point data (returns only valid sensors based on sensor_count)")};
    return s;
}

// ---- type-stub method records, from the same constructors and methods --------------------------

namespace {

using stubs::MethodRecord;
using stubs::MethodRecordAs;
using stubs::MethodStub;

// The record type comes from the buffer itself, so the stub types below follow B::Record without a
// separate table.
template <typename B>
inline constexpr const stubs::TypeDesc& kItem = stubs::stub_type<typename B::Record, false>;

// The same methods, in the same order, as buffer_spec.
template <typename B>
constexpr auto buffer_methods() {
    // Eight slots fit the largest case, MotorStatusBuffer: constructor, pop_all, pop_latest,
    // peek_latest, peek_all, len, is_empty and clear. V3TouchDataBuffer fills six. A ninth entry
    // would write past the array, which stops compilation because the function is evaluated as a
    // constant.
    std::array<const MethodStub*, 8> m{};
    std::size_t n = 0;
    m[n++] = &MethodRecord<&make_buffer<B>, kNew<B>, stubs::kConstructor>::record;
    if constexpr (B::kQueues == 1) {
        // MethodRecordAs states the return type explicitly, since the C++ function returns a Ref,
        // which does not tell what the list contains. len, is_empty and clear return plain types
        // and use MethodRecord.
        m[n++] = &MethodRecordAs<&pop_all<B>, kPopAll<B>, stubs::list_of<kItem<B>>>::record;
        if constexpr (Docs<B>::pop_latest != nullptr)
            m[n++] = &MethodRecordAs<&pop_latest<B>, kPopLatest<B>, stubs::list_of<kItem<B>>>::record;
        m[n++] = &MethodRecordAs<&peek_latest<B>, kPeekLatest<B>, stubs::optional_of<kItem<B>>>::record;
        if constexpr (Docs<B>::peek_all)
            m[n++] = &MethodRecordAs<&peek_all<B>, kPeekAll<B>, stubs::list_of<kItem<B>>>::record;
        m[n++] = &MethodRecord<&len<B>, kLen<B>>::record;
    } else {
        // Two list levels, the outer one for the queues, as pop_all produces when kQueues is above
        // 1.
        m[n++] = &MethodRecordAs<&pop_all<B>, kPopAll<B>, stubs::list_of<stubs::list_of<kItem<B>>>>::record;
        m[n++] = &MethodRecordAs<&pop_finger<B>, kPopFinger<B>, stubs::list_of<kItem<B>>>::record;
        // The elements are optional because an empty queue yields None.
        m[n++] =
            &MethodRecordAs<&pop_latest_all<B>, kPopLatestAll<B>, stubs::list_of<stubs::optional_of<kItem<B>>>>::record;
        m[n++] = &MethodRecord<&len_all<B>, kLenAll<B>>::record;
    }
    if constexpr (Docs<B>::is_empty != nullptr) m[n++] = &MethodRecord<&is_empty<B>, kIsEmpty<B>>::record;
    m[n++] = &MethodRecord<&clear<B>, kClear<B>>::record;
    // The count travels with the array so that the unused null slots at the end can be cut off.
    return std::pair{m, n};
}

template <typename B>
struct BufferStubs {
    // Stored as a static member because the span in record points into it; a local array would be
    // gone by the time the record is read.
    static constexpr auto methods = buffer_methods<B>();
    // The empty second field means that the buffer classes have no attributes. The span covers
    // methods.second entries, so a reader never meets the null slots.
    static constexpr stubs::MethodsStub record{
        stubs::type_key(PyClass<B>::name),
        {},
        std::span<const MethodStub* const>(methods.first.data(), methods.second)};
    // Constructing this object enters the record in STUB_METHODS during static initialisation. As
    // a static member of a template, it exists only if something instantiates it, which the
    // explicit instantiations below do.
    static inline stubs::Registration<stubs::MethodsStub> registration{stubs::STUB_METHODS, record};
};

// The name and text repeat those of the getter in spec(), so a change to one must be made in the
// other by hand.
constexpr stubs::AttributeStub kItemGetters[] = {
    {"sensors", &stubs::stub_type<std::vector<std::uint16_t>, false>,
     "Get valid sensor point data (returns only valid sensors based on sensor_count)"}};
// kStatic marks the two factories as static, in line with static_method in spec().
constexpr const MethodStub* kItemMethods[] = {
    &MethodRecord<&new_finger, kNewFinger, stubs::kStatic>::record,
    &MethodRecord<&new_palm, kNewPalm, stubs::kStatic>::record,
};
constexpr stubs::MethodsStub kItemRecord{stubs::type_key("PressureDetailedItem"), kItemGetters, kItemMethods};
// PressureDetailedItem is a single class, so a plain namespace-scope object is enough to register
// its record.
stubs::Registration<stubs::MethodsStub> g_item_stubs{stubs::STUB_METHODS, kItemRecord};

// A new buffer class needs a line here as well as a QV_X_BUFFER_SPEC line and a Docs
// specialisation. Without the line here the class would still work from Python, but its methods
// would not be registered for the stubs.
template struct BufferStubs<halvex::MotorStatusBuffer>;
template struct BufferStubs<halvex::V3MotorStatusBuffer>;
template struct BufferStubs<halvex::V3TouchDataBuffer>;
template struct BufferStubs<halvex::TouchStatusBuffer>;
template struct BufferStubs<halvex::PressureSummaryBuffer>;
template struct BufferStubs<halvex::PressureDetailedBuffer>;
template struct BufferStubs<halvex::Force3DTouchDataBuffer>;
template struct BufferStubs<halvex::ArrayPressureTouchDataBuffer>;

}  // namespace

}  // namespace qv::py
