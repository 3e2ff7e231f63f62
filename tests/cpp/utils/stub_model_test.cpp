// The plain C++ side of the type-stub metadata: type expressions, the lock-free lists and
// text-signature parsing.
#include "python/binding/stub_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace qv::stubs {
namespace {

std::string_view zqwl_name() { return "ZqwlDeviceInfo"; }
// Gives its name through a function instead of as text. Being constexpr at namespace scope, it can
// serve as a template argument, as in list_of<kZqwl> below.
constexpr TypeDesc kZqwl{TypeForm::Named, {}, nullptr, &zqwl_name};

// One descriptor with the type text and the set of modules that the text needs imported.
struct TypeCase {
    const TypeDesc* type;
    std::string text;
    std::set<std::string> imports;
};

TEST(StubTypeExpr, FormsNestAndCollectTheirImports) {
    const std::string mod(kDescribedModule);
    // A wrapper adds its own module to those of the type inside it: a list of optional
    // TouchFingerItem needs builtins, typing and the described module. None needs no import at
    // all.
    const TypeCase cases[] = {
        {&kInt, "builtins.int", {"builtins"}},
        {&kFloat, "builtins.float", {"builtins"}},
        {&kBool, "builtins.bool", {"builtins"}},
        {&kStr, "builtins.str", {"builtins"}},
        {&kNone, "None", {}},
        {&kAny, "typing.Any", {"typing"}},
        {&named<"FingertipPose">, "FingertipPose", {mod}},
        {&list_of<kZqwl>, "builtins.list[ZqwlDeviceInfo]", {"builtins", mod}},
        {&optional_of<sequence_of<kInt>>, "typing.Optional[typing.Sequence[builtins.int]]", {"typing", "builtins"}},
        {&sequence_of<sequence_of<kInt>>, "typing.Sequence[typing.Sequence[builtins.int]]", {"typing", "builtins"}},
        {&list_of<optional_of<named<"TouchFingerItem">>>, "builtins.list[typing.Optional[TouchFingerItem]]",
         {"builtins", "typing", mod}},
    };
    for (const auto& c : cases) {
        const TypeExpr e = c.type->produce();
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.imports, c.imports) << c.text;
    }
}

TEST(StubTypeExpr, EveryCallBuildsANewExpression) {
    TypeExpr first = optional_of<kStr>.produce();
    // Alters the first result in both fields. If produce() handed out shared state, the second
    // result would carry "changed".
    first.text += "changed";
    first.imports.insert("changed");
    const TypeExpr second = optional_of<kStr>.produce();
    EXPECT_EQ(second.text, "typing.Optional[builtins.str]");
    EXPECT_EQ(second.imports, (std::set<std::string>{"typing", "builtins"}));
}

struct Record {
    int id;
};

TEST(StubList, ConcurrentPushesLoseNoNode) {
    constexpr int kThreads = 8, kPerThread = 2000;
    StubList<Record> list;
    // Sized up front because each node stores the address of its record, which a growing vector
    // would make invalid.
    std::vector<Record> records(kThreads * kPerThread);
    std::vector<StubNode<Record>> nodes;
    nodes.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].id = static_cast<int>(i);
        nodes.push_back(StubNode<Record>{&records[i]});
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread t pushes only its own block, for example 6000 to 7999 for t = 3, so no node
            // is pushed twice by the test itself.
            for (int i = 0; i < kPerThread; ++i) list.push(nodes[static_cast<std::size_t>(t * kPerThread + i)]);
        });
    for (auto& th : threads) th.join();

    std::set<int> seen;
    // Walked after the joins, when no push can be running. A failed insert means that the list
    // reaches the same record twice.
    for (const StubNode<Record>* n = list.head.load(); n; n = n->next)
        EXPECT_TRUE(seen.insert(n->record->id).second) << "node " << n->record->id << " twice";
    // A push lost in a race would leave fewer than the 16000 ids here.
    EXPECT_EQ(seen.size(), records.size());
}

TEST(StubList, RegistrationPushesInReverseOrder) {
    StubList<Record> list;
    const Record a{1}, b{2};
    // Constructing a Registration is what adds the record. Each one becomes the new head, so b,
    // registered last, is found first.
    Registration<Record> ra{list, a};
    Registration<Record> rb{list, b};
    const StubNode<Record>* n = list.head.load();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->record->id, 2);
    ASSERT_NE(n->next, nullptr);
    EXPECT_EQ(n->next->record->id, 1);
    EXPECT_EQ(n->next->next, nullptr);
}

TEST(StubSignature, NamesAndDefaultsWithoutTheReceiver) {
    // The template argument counts parameters without $self, so this text needs 2 and not 3. As a
    // constexpr variable the result is computed by the compiler.
    constexpr auto method = parse_signature<2>("($self, slave_id, hw_type)");
    EXPECT_EQ(method[0].name, "slave_id");
    EXPECT_EQ(method[1].name, "hw_type");
    EXPECT_TRUE(method[1].default_text.empty());

    constexpr auto fn = parse_signature<3>("(port_name, slave_id=10, baudrate=115200)");
    EXPECT_EQ(fn[0].name, "port_name");
    EXPECT_TRUE(fn[0].default_text.empty());
    EXPECT_EQ(fn[1].name, "slave_id");
    EXPECT_EQ(fn[1].default_text, "10");
    EXPECT_EQ(fn[2].default_text, "115200");

    constexpr auto elided = parse_signature<2>("(port_name=None, quick=...)");
    // Default text is kept as written and not interpreted, so an elided default stays as three
    // dots.
    EXPECT_EQ(elided[1].default_text, "...");
    EXPECT_EQ(parse_signature<0>("()").size(), 0u);
    EXPECT_EQ(parse_signature<0>("($self)").size(), 0u);
}

TEST(StubSignature, ACountThatDisagreesWithTheImplementationIsRefused) {
    // Called at run time, a wrong count throws. In a constexpr variable like those above, the same
    // throw would stop the build. The last case has the right count of one name but lacks the
    // parentheses.
    EXPECT_ANY_THROW(parse_signature<1>("($self, a, b)"));
    EXPECT_ANY_THROW(parse_signature<3>("(a, b)"));
    EXPECT_ANY_THROW(parse_signature<1>("a"));
}

TEST(StubTypeKey, DistinctPerNameAndStable) {
    EXPECT_EQ(type_key("DeviceContext"), type_key("DeviceContext"));
    EXPECT_NE(type_key("DeviceContext"), type_key("DeviceInfo"));
    // One name is the beginning of the other, so a key that ignored the tail would make them
    // equal.
    EXPECT_NE(type_key("Baudrate"), type_key("BaudrateCAN"));
}

}  // namespace
}  // namespace qv::stubs
