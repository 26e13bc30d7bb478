#pragma once
// ZuLinkedList: a doubly linked list that owns copies of its elements and carries its own
// iteration cursor (one iteration position per list). ZuSorter orders a list with sort().
//
// Iteration: while (list.hasMoreElements()) { TArg v = list.nextValue(); ... }. A loop that ends
// normally rewinds the cursor to the first node; a loop left early leaves it where it stopped.
// The cursor is part of the list's state but may move even through a const list.
// Nodes come from ZuMemory; a failed allocation throws ZuMemoryException and changes nothing.
// Not thread-safe: a list shared between threads is guarded by its owner's lock, readers included.

#include "ZuMemory.h"
#include "ZuTypes.h"

#include <new>
#include <utility>

// Orders the elements of a ZuLinkedList<T, ...>: sort() exchanges neighbours a, b while
// compare(a, b) is below 0, so afterwards compare(a, b) >= 0 for every pair of neighbours.
template <class T>
class ZuSorter {
public:
    virtual ~ZuSorter() = default;
    virtual int compare(const T& a, const T& b) = 0;
};

// T: the stored element type; TArg: the type in which elements are passed in and handed out
// (const char* for ZuString elements, the pointer for pointer elements, a const reference for
// records).
template <class T, class TArg = const T&>
class ZuLinkedList {
public:
    // A node: the element followed by the links.
    struct ZuEntry {
        T value;
        ZuEntry* next;
        ZuEntry* prev;
    };

    ZuLinkedList() = default;
    // Copies every element of the other list in order; the other's cursor stays where it was.
    ZuLinkedList(const ZuLinkedList& other);
    // Frees this list's nodes, then copies as the copy constructor does. On a throw this list is
    // left unchanged.
    ZuLinkedList& operator=(const ZuLinkedList& other);
    virtual ~ZuLinkedList();

    // Appends a node holding a copy of value and returns it (owned by the list). The first node
    // added to an empty list also becomes the cursor.
    ZuEntry* add(TArg value);

    // True when the cursor is on a node; otherwise rewinds the cursor to the first node and
    // returns false.
    bool hasMoreElements() const;
    // The element under the cursor; moves the cursor to the next node. Only after
    // hasMoreElements() returned true.
    TArg nextValue() const;
    // True when the cursor is on a node; otherwise moves the cursor to the last node and
    // returns false.
    bool hasPrevElements() const;
    // The element under the cursor; moves the cursor to the previous node.
    TArg prevValue() const;
    // Saves the cursor.
    void mark() const { markNode = cursor; }
    // Moves the cursor to the mark, or to the first node when none is saved.
    void reset() const { cursor = markNode != nullptr ? markNode : first; }
    // Moves the cursor to the last node.
    void setLast() const { cursor = last; }
    ZuULong size() const { return count; }

    // Removes the first n nodes (all when fewer); n <= 0 removes nothing.
    void remove(int n);
    // Unlinks and frees a node of this list. A cursor or mark on it moves to the next node.
    void remove(ZuEntry* node);
    // Frees every node; cursor and mark become null.
    void removeAll();
    // Bubble sort by exchanging elements (nodes stay in place); equal elements keep their order.
    void sort(ZuSorter<T>& sorter);

    // The first node (null when empty), for walking the nodes without moving the cursor.
    ZuEntry* firstEntry() const { return first; }
    // Exchanges the whole content, cursor and mark included, with the other list. Never throws.
    void swap(ZuLinkedList& other) noexcept;

private:
    static ZuEntry* newEntry(TArg value);
    static void freeEntry(ZuEntry* node);
    void appendAll(const ZuLinkedList& other);

    ZuEntry* last = nullptr;
    ZuULong count = 0;
    ZuEntry* first = nullptr;
    mutable ZuEntry* markNode = nullptr;
    mutable ZuEntry* cursor = nullptr;
};

// ---- implementation -------------------------------------------------------------------------

template <class T, class TArg>
typename ZuLinkedList<T, TArg>::ZuEntry* ZuLinkedList<T, TArg>::newEntry(TArg value)
{
    void* raw = ZuMemory::allocMemory(sizeof(ZuEntry));
    try {
        return new (raw) ZuEntry{T(value), nullptr, nullptr};
    } catch (...) {
        ZuMemory::freeMemory(raw);
        throw;
    }
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::freeEntry(ZuEntry* node)
{
    node->~ZuEntry();
    ZuMemory::freeMemory(node);
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::appendAll(const ZuLinkedList& other)
{
    try {
        for (ZuEntry* node = other.first; node != nullptr; node = node->next)
            add(node->value);
    } catch (...) {
        removeAll();
        throw;
    }
}

template <class T, class TArg>
ZuLinkedList<T, TArg>::ZuLinkedList(const ZuLinkedList& other)
{
    appendAll(other);
}

template <class T, class TArg>
ZuLinkedList<T, TArg>& ZuLinkedList<T, TArg>::operator=(const ZuLinkedList& other)
{
    if (this != &other) {
        ZuLinkedList copy(other);
        swap(copy);
    }
    return *this;
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::swap(ZuLinkedList& other) noexcept
{
    std::swap(last, other.last);
    std::swap(count, other.count);
    std::swap(first, other.first);
    std::swap(markNode, other.markNode);
    std::swap(cursor, other.cursor);
}

template <class T, class TArg>
ZuLinkedList<T, TArg>::~ZuLinkedList()
{
    removeAll();
}

template <class T, class TArg>
typename ZuLinkedList<T, TArg>::ZuEntry* ZuLinkedList<T, TArg>::add(TArg value)
{
    ZuEntry* node = newEntry(value);
    node->prev = last;
    if (last != nullptr)
        last->next = node;
    else
        first = node;
    last = node;
    ++count;
    if (count == 1)
        cursor = node;
    return node;
}

template <class T, class TArg>
bool ZuLinkedList<T, TArg>::hasMoreElements() const
{
    if (cursor != nullptr)
        return true;
    cursor = first;
    return false;
}

template <class T, class TArg>
TArg ZuLinkedList<T, TArg>::nextValue() const
{
    ZuEntry* node = cursor;
    cursor = node->next;
    return node->value;
}

template <class T, class TArg>
bool ZuLinkedList<T, TArg>::hasPrevElements() const
{
    if (cursor != nullptr)
        return true;
    cursor = last;
    return false;
}

template <class T, class TArg>
TArg ZuLinkedList<T, TArg>::prevValue() const
{
    ZuEntry* node = cursor;
    cursor = node->prev;
    return node->value;
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::remove(int n)
{
    while (n > 0 && first != nullptr) {
        remove(first);
        --n;
    }
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::remove(ZuEntry* node)
{
    if (cursor == node)
        cursor = node->next;
    if (markNode == node)
        markNode = node->next;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        last = node->prev;
    --count;
    freeEntry(node);
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::removeAll()
{
    ZuEntry* node = first;
    while (node != nullptr) {
        ZuEntry* next = node->next;
        freeEntry(node);
        node = next;
    }
    first = last = nullptr;
    markNode = cursor = nullptr;
    count = 0;
}

template <class T, class TArg>
void ZuLinkedList<T, TArg>::sort(ZuSorter<T>& sorter)
{
    using std::swap;
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (ZuEntry* node = first; node != nullptr && node->next != nullptr; node = node->next) {
            if (sorter.compare(node->value, node->next->value) < 0) {
                swap(node->value, node->next->value);
                exchanged = true;
            }
        }
    }
}
