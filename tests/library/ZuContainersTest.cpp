// The list with its own cursor and the ordered ten-bucket hash table.

#include "ZuException.h"
#include "ZuHashtable.h"
#include "ZuLinkedList.h"
#include "ZuString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using IntList = ZuLinkedList<int, int>;
using StringList = ZuLinkedList<ZuString, const char*>;
using StringTable = ZuHashtable<ZuString, ZuString, const char*, const char*>;
using IntTable = ZuHashtable<ZuULong, int, ZuULong, int>;

// The cursor of the returned list stands on the first value, so a walk can begin without a reset.
IntList listOf(std::initializer_list<int> values)
{
    IntList list;
    for (int v : values)
        list.add(v);
    return list;
}

// Walks the list from its cursor with the usual loop (which rewinds it at the end).
std::vector<int> walk(const IntList& list)
{
    // hasMoreElements() only tests here and nextValue() moves on. Both work on a const list, so
    // even a reader of a const reference changes where the next loop begins.
    std::vector<int> out;
    while (list.hasMoreElements())
        out.push_back(list.nextValue());
    return out;
}

// Unlike the list, the table moves on in hasMoreElements() itself; getCurrentKey() can be read
// repeatedly without moving. On a table left in mid-loop this returns only the remaining keys.
std::vector<std::string> keys(const StringTable& table)
{
    std::vector<std::string> out;
    while (table.hasMoreElements())
        out.emplace_back(table.getCurrentKey());
    return out;
}

class Descending : public ZuSorter<int> {
public:
    // A positive result puts a ahead of b: for 1 and 3 it is 2, so 1 comes first and the sorted
    // list rises despite the class name.
    int compare(const int& a, const int& b) override { return b - a; }
};

// Orders by the tens digit only, so that the ones digit shows whether equal elements moved.
class ByTens : public ZuSorter<int> {
public:
    int compare(const int& a, const int& b) override { return b / 10 - a / 10; }
};

// An element whose copies can be made to fail.
struct Fragile {
    // Counts down over construction and assignment alike. With 1 left, one copy succeeds and the
    // next throws; with 0 the first throws. It is static, so a test that lowers it must set it
    // back for those that follow.
    static inline int copiesLeft = 1000000;
    int value;
    Fragile() : value(0) {}
    explicit Fragile(int v) : value(v) {}
    // Declaring the copy operations leaves the type without move operations, so a move is a
    // counted copy too.
    Fragile(const Fragile& other) : value(other.value)
    {
        if (copiesLeft-- <= 0)
            throw ZuMemoryException("copy refused", -2);
    }
    Fragile& operator=(const Fragile& other)
    {
        // Throws before the value is touched, so a refused assignment leaves the element as it
        // was.
        if (copiesLeft-- <= 0)
            throw ZuMemoryException("copy refused", -2);
        value = other.value;
        return *this;
    }
};

}  // namespace

TEST(ZuLinkedListTest, CursorLoops)
{
    IntList empty;
    EXPECT_FALSE(empty.hasMoreElements());
    EXPECT_FALSE(empty.hasPrevElements());
    EXPECT_EQ(empty.size(), 0u);

    IntList list = listOf({1, 2, 3});
    EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));  // a finished loop rewinds

    ASSERT_TRUE(list.hasMoreElements());
    EXPECT_EQ(list.nextValue(), 1);  // left early
    // The loop goes on from the cursor, which was left on 2, and then rewinds.
    EXPECT_EQ(walk(list), (std::vector<int>{2, 3}));

    list.nextValue();
    // Goes back to the mark, which is the first node until mark() is called.
    list.reset();
    EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));

    list.nextValue();
    list.mark();  // on 2
    list.nextValue();
    list.reset();
    EXPECT_EQ(walk(list), (std::vector<int>{2, 3}));

    std::vector<int> backwards;
    list.setLast();
    while (list.hasPrevElements())
        backwards.push_back(list.prevValue());
    EXPECT_EQ(backwards, (std::vector<int>{3, 2, 1}));
    ASSERT_TRUE(list.hasPrevElements());  // the finished backward loop moved to the last node
    EXPECT_EQ(list.prevValue(), 3);
}

TEST(ZuLinkedListTest, RemovingMovesCursorAndMarkOn)
{
    IntList list = listOf({1, 2, 3});
    // An int argument is a number of nodes to take from the front, not a value: removing 2 from 1,
    // 2, 3 leaves 3. The cursor stood on a removed node and moves to the first one left.
    list.remove(2);
    EXPECT_EQ(list.size(), 1u);
    ASSERT_TRUE(list.hasMoreElements());
    EXPECT_EQ(list.nextValue(), 3);

    IntList counted = listOf({1, 2, 3});
    // Zero and negative counts remove nothing, and a count above the size, such as 10 for three
    // nodes, empties the list.
    counted.remove(0);
    counted.remove(-1);
    EXPECT_EQ(counted.size(), 3u);
    counted.remove(10);
    EXPECT_EQ(counted.size(), 0u);
    EXPECT_FALSE(counted.hasMoreElements());
    counted.add(9);  // the first node of an empty list becomes the cursor
    EXPECT_EQ(walk(counted), (std::vector<int>{9}));

    IntList nodes;
    // add() returns the node, which the other form of remove() takes. The pointer must not be used
    // once its node is removed.
    auto* one = nodes.add(1);
    auto* two = nodes.add(2);
    auto* three = nodes.add(3);
    nodes.nextValue();
    nodes.mark();  // cursor and mark on 2
    nodes.remove(two);
    EXPECT_EQ(walk(nodes), (std::vector<int>{3}));
    nodes.reset();  // the mark moved on to 3 as well
    EXPECT_EQ(walk(nodes), (std::vector<int>{3}));
    nodes.remove(three);  // the last node: mark falls off, first and last stay right
    nodes.reset();
    EXPECT_EQ(walk(nodes), (std::vector<int>{1}));
    // Appending and reading backwards shows that the last pointer went back to 1 when 3 was
    // removed.
    nodes.add(4);
    nodes.setLast();
    EXPECT_EQ(nodes.prevValue(), 4);
    // prevValue() left the cursor on this node, so removing it has to move the cursor on to 4.
    nodes.remove(one);
    EXPECT_EQ(walk(nodes), (std::vector<int>{4}));
    nodes.removeAll();
    EXPECT_EQ(nodes.size(), 0u);
    EXPECT_FALSE(nodes.hasMoreElements());
}

TEST(ZuLinkedListTest, CopiesAreWholeAndLeaveTheSourceCursor)
{
    StringList source;
    source.add("a");
    source.add("b");
    source.add("c");
    source.hasMoreElements();
    source.nextValue();  // cursor on "b"

    StringList copy(source);
    StringList assigned;
    // Already filled, so that an assignment that appends instead of replacing would give "oldabc".
    assigned.add("old");
    assigned = source;
    for (StringList* list : {&copy, &assigned}) {
        std::string all;
        while (list->hasMoreElements())
            all += list->nextValue();
        EXPECT_EQ(all, "abc");
    }
    // Copying must read the source without using its cursor, which still stands on "b".
    ASSERT_TRUE(source.hasMoreElements());
    EXPECT_STREQ(source.nextValue(), "b");

    // The copy owns its own elements.
    source.removeAll();
    ASSERT_TRUE(copy.hasMoreElements());
    EXPECT_STREQ(copy.nextValue(), "a");
}

TEST(ZuLinkedListTest, SortExchangesElements)
{
    IntList list = listOf({3, 1, 2});
    Descending byValue;
    list.sort(byValue);
    EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));

    // Values with the same tens digit must keep their order: 22 stays before 20 and 31 before 30,
    // although their ones digits fall.
    IntList stable = listOf({31, 10, 22, 11, 30, 12, 20});
    ByTens byTens;
    stable.sort(byTens);
    EXPECT_EQ(walk(stable), (std::vector<int>{10, 11, 12, 22, 20, 31, 30}));

    IntList none;
    none.sort(byValue);
    IntList single = listOf({5});
    single.sort(byValue);
    EXPECT_EQ(walk(single), (std::vector<int>{5}));
}

TEST(ZuLinkedListTest, FailedCopiesChangeNothing)
{
    using FragileList = ZuLinkedList<Fragile>;
    FragileList list;
    list.add(Fragile(1));
    list.add(Fragile(2));
    // The temporary is built from an int, which is not counted, so the first copy made inside
    // add() throws.
    Fragile::copiesLeft = 0;
    EXPECT_THROW(list.add(Fragile(3)), ZuMemoryException);
    EXPECT_EQ(list.size(), 2u);

    FragileList target;
    Fragile::copiesLeft = 5;
    target.add(Fragile(7));
    // The first element is copied and the second throws. The target can keep its 7 only if the old
    // content is dropped after the whole copy has succeeded.
    Fragile::copiesLeft = 1;  // the second element's copy fails
    EXPECT_THROW(target = list, ZuMemoryException);
    Fragile::copiesLeft = 1000000;
    ASSERT_EQ(target.size(), 1u);
    ASSERT_TRUE(target.hasMoreElements());
    EXPECT_EQ(target.nextValue().value, 7);
}

TEST(ZuHashtableTest, HashesAndBuckets)
{
    EXPECT_EQ(ZuHashKey<ZuULong>::hash(ZuULong{1}), 0x9E);
    EXPECT_EQ(ZuHashKey<ZuULong>::hash(ZuULong{2}), 0x3C);
    EXPECT_EQ(ZuHashKey<ZuULong>::hash(ZuULong{0x10001}), 0x9E);  // low 16 bits only
    // The low 16 bits of -1 are 0xFFFF, so both keys hash alike.
    EXPECT_EQ(ZuHashKey<int>::hash(-1), ZuHashKey<ZuULong>::hash(ZuULong{0xFFFF}));
    // The characters are added up, here 97 + 98 = 195, so their order does not matter and "ba"
    // collides with "ab".
    EXPECT_EQ(ZuHashKey<ZuString>::hash("ab"), 'a' + 'b');
    EXPECT_EQ(ZuHashKey<ZuString>::hash("ab"), ZuHashKey<ZuString>::hash("ba"));
    // Characters count as signed and the sum is cut to 16 bits: -128 becomes 0xFF80, while 'a'
    // with -1 gives 96.
    EXPECT_EQ(ZuHashKey<ZuString>::hash("\x80"), 0xFF80);       // -128
    EXPECT_EQ(ZuHashKey<ZuString>::hash("a\xFF"), 'a' - 1);     // -1
    EXPECT_EQ(ZuHashKey<ZuString>::hash(""), 0);

    StringTable table;
    // Equal hashes put both keys in one chain, so only comparing the keys themselves keeps their
    // values apart.
    table.put("ab", "first");
    table.put("ba", "second");
    EXPECT_STREQ(table.get("ab"), "first");
    EXPECT_STREQ(table.get("ba"), "second");
    EXPECT_FALSE(table.containsKey("aa"));
}

TEST(ZuHashtableTest, PutKeepsFirstInsertionOrder)
{
    StringTable table;
    EXPECT_FALSE(table.containsKey("a"));
    table.removeAll();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.hasMoreElements());

    // put() returns the new entry, or null when the key was there and only its value was replaced.
    EXPECT_NE(table.put("c", "3"), nullptr);
    auto* a = table.put("a", "1");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->key, "a");
    table.put("b", "2");
    EXPECT_EQ(table.put("a", "one"), nullptr);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_STREQ(table.get("a"), "one");
    // Replacing the value of "a" did not move it to the end.
    EXPECT_EQ(keys(table), (std::vector<std::string>{"c", "a", "b"}));

    std::string pairs;
    while (table.hasMoreElements()) {
        pairs += table.getCurrentKey();
        pairs += '=';
        pairs += table.getCurrentValue();
        pairs += ';';
        EXPECT_EQ(table.getCurrentEntry()->value, table.getCurrentValue());
    }
    EXPECT_EQ(pairs, "c=3;a=one;b=2;");
    // For a missing key get() returns an empty text, so containsKey() is needed to tell it from a
    // stored empty value.
    EXPECT_STREQ(table.get("missing"), "");

    table.removeAll();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.containsKey("a"));
    table.put("z", "26");
    EXPECT_EQ(keys(table), (std::vector<std::string>{"z"}));
}

TEST(ZuHashtableTest, RemovingDuringALoop)
{
    StringTable table;
    for (const char* key : {"k1", "k2", "k3", "k4"})
        table.put(key, "v");
    ASSERT_TRUE(table.hasMoreElements());  // current k1, next k2
    // The loop already holds k2 as its next entry, so removing it has to move that position on to
    // k3.
    table.remove("k2");
    std::vector<std::string> rest;
    while (table.hasMoreElements())
        rest.emplace_back(table.getCurrentKey());
    EXPECT_EQ(rest, (std::vector<std::string>{"k3", "k4"}));

    ASSERT_TRUE(table.hasMoreElements());
    EXPECT_STREQ(table.getCurrentKey(), "k1");
    // Removing the current entry leaves no current one, so the getter gives null rather than a
    // freed entry.
    table.remove("k1");
    EXPECT_EQ(table.getCurrentEntry(), nullptr);
    table.remove("nothing");
    table.reset();
    EXPECT_EQ(keys(table), (std::vector<std::string>{"k3", "k4"}));
}

TEST(ZuHashtableTest, ChainsSurviveRemovalAnywhere)
{
    // 200 keys over 10 buckets: every chain is long, and removing every third key takes
    // chain heads, middles and tails alike.
    IntTable table;
    for (ZuULong k = 0; k < 200; ++k)
        table.put(k, static_cast<int>(k) * 7);
    for (ZuULong k = 0; k < 200; k += 3)
        table.remove(k);
    // The removed keys are 0, 3, up to 198, which is 198 / 3 + 1 = 67.
    EXPECT_EQ(table.size(), 200u - 67u);
    for (ZuULong k = 0; k < 200; ++k) {
        ASSERT_EQ(table.containsKey(k), k % 3 != 0) << k;
        if (k % 3 != 0) {
            EXPECT_EQ(table.get(k), static_cast<int>(k) * 7);
        }
    }
    ZuULong expected = 1;
    while (table.hasMoreElements()) {
        EXPECT_EQ(table.getCurrentKey(), expected);
        // Steps over the multiples of 3: 1 to 2, 2 to 4, 4 to 5. The last key, 199, leaves 200, so
        // the check after the loop shows that it did not end early.
        expected += expected % 3 == 1 ? 1 : 2;
    }
    EXPECT_EQ(expected, 200u);
}

TEST(ZuHashtableTest, CopiesAreWholeAndLeaveTheSourcePosition)
{
    StringTable source;
    source.put("x", "1");
    source.put("y", "2");
    source.put("z", "3");
    ASSERT_TRUE(source.hasMoreElements());  // position after "x"

    StringTable copy(source);
    StringTable assigned;
    assigned.put("old", "0");
    assigned = source;
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(keys(assigned), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_FALSE(assigned.containsKey("old"));
    EXPECT_STREQ(copy.get("y"), "2");
    // The source goes on after "x", where it stood before the copies, while both copies began at
    // their first key.
    EXPECT_EQ(keys(source), (std::vector<std::string>{"y", "z"}));

    source.put("y", "changed");
    EXPECT_STREQ(copy.get("y"), "2");
}

TEST(ZuHashtableTest, FailedInsertionsChangeNothing)
{
    using FragileTable = ZuHashtable<int, Fragile, int, const Fragile&>;
    FragileTable table;
    table.put(1, Fragile(10));
    Fragile::copiesLeft = 0;
    // A new key whose value cannot be copied must leave no half-made entry in the chain or in the
    // order.
    EXPECT_THROW(table.put(2, Fragile(20)), ZuMemoryException);
    // The key exists, so this is a replacement, and its failure must leave the old value 10.
    EXPECT_THROW(table.put(1, Fragile(11)), ZuMemoryException);
    // Restored before the checks so that a copy made while reading cannot throw, and so that later
    // tests can copy freely.
    Fragile::copiesLeft = 1000000;
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(table.containsKey(2));
    EXPECT_EQ(table.get(1).value, 10);
}
