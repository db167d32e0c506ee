// The linked-list collection: its nine operations, their errors, and the iterator.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_collection.h"

namespace {

// Exercises the linked-list collection through the function pointers in its handle, each called
// with the list as an argument again. The fixture's list has record_release as its release
// function, which logs values in g_released, so a test can see which elements destroy let go and
// that removal let go of none. The elements are addresses in the fixture's values array; fill adds
// them by index and contents reads them back as numbers. The allocation test arms one failure at a
// time, and TearDown turns injection off before it destroys the list.
std::vector<int> g_released;

// The callback gets the element and no context, so the log has to be a global. It frees nothing,
// as the elements recorded are members of the fixture.
void record_release(void *element)
{
    g_released.push_back(*static_cast<int *>(element));
}

// Nonzero means a match, the reverse of strcmp, so a comparison function cannot be put in its
// place.
int match_value(const void *element, const void *key)
{
    return *static_cast<const int *>(element) == *static_cast<const int *>(key);
}

class Collection : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The log outlives each test, so what an earlier destroy recorded has to go first.
        g_released.clear();
        list = kavu_linked_list_new(record_release, nullptr, nullptr, 0);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override
    {
        // A test can leave at an ASSERT with a failure still armed; it must reach neither the
        // clean-up nor the next test.
        kavu_alloc_fail_reset();
        // The handle is null when the test has destroyed the list itself, or when SetUp could not
        // make one.
        if (list != nullptr) {
            EXPECT_EQ(list->destroy(&list), KAVU_OK);
        }
    }

    // Takes indexes into values, not values: fill({0, 2}) adds 10 and 12. A failed ASSERT_EQ
    // returns from fill alone, and the calling test goes on.
    void fill(std::initializer_list<int> indexes)
    {
        for (int i : indexes) {
            ASSERT_EQ(list->add(list, &values[i]), KAVU_OK);
        }
    }
    // The values in the list, in order, read by index.
    std::vector<int> contents()
    {
        uint32_t size = 0;
        EXPECT_EQ(list->get_size(list, &size), KAVU_OK);
        std::vector<int> out;
        for (uint32_t i = 0; i < size; ++i) {
            void *element = nullptr;
            EXPECT_EQ(list->get_by_index(list, i, &element), KAVU_OK);
            out.push_back(*static_cast<int *>(element));
        }
        return out;
    }

    // Each value is its index plus 10. The list holds addresses, so the array has to stay in place
    // until the list is destroyed.
    int values[6] = {10, 11, 12, 13, 14, 15};
    kavu_collection_t *list = nullptr;
};

TEST_F(Collection, KeepsTheOrderOfAdditionAndFindsByIndexObjectAndKey)
{
    EXPECT_EQ(contents(), std::vector<int>{});
    fill({0, 1, 2, 3});
    EXPECT_EQ(contents(), (std::vector<int>{10, 11, 12, 13}));

    // Starts at a number that is no position here, so an index left unwritten would show.
    uint32_t index = 99;
    EXPECT_EQ(list->get_index(list, &values[2], &index), KAVU_OK);
    EXPECT_EQ(index, 2u);

    // Without a key function the key is the element's address.
    void *element = nullptr;
    EXPECT_EQ(list->get_by_key(list, &values[3], &element), KAVU_OK);
    EXPECT_EQ(element, &values[3]);
    // Equal to values[2] but at another address, so the list without a key function does not find
    // it.
    int same_value = 12;
    EXPECT_EQ(list->get_by_key(list, &same_value, &element), KAVU_ERR_NO_DATA);

    // With match_value the key is compared by value: the local fifteen finds values[5] although
    // their addresses differ.
    kavu_collection_t *keyed = kavu_linked_list_new(nullptr, nullptr, match_value, 0);
    ASSERT_NE(keyed, nullptr);
    keyed->add(keyed, &values[4]);
    keyed->add(keyed, &values[5]);
    int fifteen = 15;
    EXPECT_EQ(keyed->get_by_key(keyed, &fifteen, &element), KAVU_OK);
    EXPECT_EQ(element, &values[5]);
    // Missing because only 14 and 15 were added; the address plays no part here.
    EXPECT_EQ(keyed->get_by_key(keyed, &same_value, &element), KAVU_ERR_NO_DATA);
    EXPECT_EQ(keyed->destroy(&keyed), KAVU_OK);  // no release function: elements untouched
    EXPECT_EQ(keyed, nullptr);
    EXPECT_TRUE(g_released.empty());
}

TEST_F(Collection, RemovalKeepsHeadAndTailRight)
{
    // The list goes from 10 11 12 13 to 10 11 12, 10 11 12 14, 11 12 14, 11 14, 11, empty and at
    // last 15.
    fill({0, 1, 2, 3});
    void *element = nullptr;
    EXPECT_EQ(list->remove_by_index(list, 3, &element), KAVU_OK);  // the tail
    EXPECT_EQ(element, &values[3]);
    fill({4});  // appended after the new tail
    EXPECT_EQ(contents(), (std::vector<int>{10, 11, 12, 14}));

    EXPECT_EQ(list->remove_by_index(list, 0, &element), KAVU_OK);  // the head
    EXPECT_EQ(element, &values[0]);
    EXPECT_EQ(list->remove_by_object(list, &values[2]), KAVU_OK);  // the middle
    EXPECT_EQ(contents(), (std::vector<int>{11, 14}));
    EXPECT_EQ(list->remove_by_object(list, &values[4]), KAVU_OK);
    // The last element is head and tail at once, so both ends have to be cleared for the next fill
    // to work.
    EXPECT_EQ(list->remove_by_object(list, &values[1]), KAVU_OK);
    EXPECT_EQ(contents(), std::vector<int>{});
    fill({5});  // an emptied list takes new elements
    EXPECT_EQ(contents(), std::vector<int>{15});
    EXPECT_TRUE(g_released.empty());  // removal does not release
}

TEST_F(Collection, DestroyReleasesTheElementsStillInIt)
{
    fill({0, 1, 2});
    void *element = nullptr;
    // Takes out 11, which must then be missing from the log: destroy releases what the list still
    // holds, first to last.
    list->remove_by_index(list, 1, &element);
    EXPECT_EQ(kavu_collection_release_fn(list), &record_release);
    EXPECT_EQ(list->destroy(&list), KAVU_OK);
    // destroy clears the caller's handle, which is how TearDown knows not to destroy the list
    // again.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(g_released, (std::vector<int>{10, 12}));
}

TEST_F(Collection, ErrorsOfEveryOperation)
{
    fill({0, 1});
    int outsider = 99;
    // element, number and iterator start at known values, so the checks after the loop can show
    // that no refused call wrote to them.
    void *element = &outsider;
    uint32_t number = 77;
    kavu_iterator_t *iterator = nullptr;
    // An object with another class's id and no other field: an operation has to check the id
    // before it reads anything else, or it would read past this struct.
    struct Fake {
        int32_t classId;
    } foreign{PATHTRACE_NODE_CLASS};
    kavu_collection_t *bad = reinterpret_cast<kavu_collection_t *>(&foreign);
    kavu_collection_t *none = nullptr;

    struct Case {
        const char *what;
        std::function<kavu_status_t()> call;
        kavu_status_t status;
    };
    // The function pointers are taken from this good list while the bad handle goes in as the
    // argument; bad has no function pointers to call.
    kavu_collection_t *l = list;
    // The list holds two elements, so 2 is the first index past the end. A wrong handle or null
    // output is a bad argument; a lookup that finds nothing is KAVU_ERR_NO_DATA.
    const Case cases[] = {
        {"destroy null address", [&] { return l->destroy(nullptr); }, KAVU_ERR_BAD_ARGUMENT},
        {"destroy null handle", [&] { return l->destroy(&none); }, KAVU_ERR_BAD_ARGUMENT},
        {"destroy foreign", [&] { return l->destroy(&bad); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_by_index foreign", [&] { return l->get_by_index(bad, 0, &element); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_by_index null list", [&] { return l->get_by_index(nullptr, 0, &element); },
         KAVU_ERR_BAD_ARGUMENT},
        {"get_by_index null out", [&] { return l->get_by_index(l, 0, nullptr); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_by_index past end", [&] { return l->get_by_index(l, 2, &element); }, KAVU_ERR_NO_DATA},
        {"get_by_index max", [&] { return l->get_by_index(l, UINT32_MAX, &element); }, KAVU_ERR_NO_DATA},
        {"get_by_key foreign", [&] { return l->get_by_key(bad, &values[0], &element); },
         KAVU_ERR_BAD_ARGUMENT},
        {"get_by_key null out", [&] { return l->get_by_key(l, &values[0], nullptr); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_by_key missing", [&] { return l->get_by_key(l, &outsider, &element); }, KAVU_ERR_NO_DATA},
        {"get_size foreign", [&] { return l->get_size(bad, &number); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_size null out", [&] { return l->get_size(l, nullptr); }, KAVU_ERR_BAD_ARGUMENT},
        {"add foreign", [&] { return l->add(bad, &outsider); }, KAVU_ERR_BAD_ARGUMENT},
        {"add null list", [&] { return l->add(nullptr, &outsider); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_index foreign", [&] { return l->get_index(bad, &values[0], &number); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_index null out", [&] { return l->get_index(l, &values[0], nullptr); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_index missing", [&] { return l->get_index(l, &outsider, &number); }, KAVU_ERR_NO_DATA},
        {"get_iterator foreign", [&] { return l->get_iterator(bad, &iterator); }, KAVU_ERR_BAD_ARGUMENT},
        {"get_iterator null out", [&] { return l->get_iterator(l, nullptr); }, KAVU_ERR_BAD_ARGUMENT},
        {"remove_by_index foreign", [&] { return l->remove_by_index(bad, 0, &element); },
         KAVU_ERR_BAD_ARGUMENT},
        {"remove_by_index null out", [&] { return l->remove_by_index(l, 0, nullptr); },
         KAVU_ERR_BAD_ARGUMENT},
        {"remove_by_index past end", [&] { return l->remove_by_index(l, 2, &element); }, KAVU_ERR_NO_DATA},
        {"remove_by_object foreign", [&] { return l->remove_by_object(bad, &values[0]); },
         KAVU_ERR_BAD_ARGUMENT},
        {"remove_by_object missing", [&] { return l->remove_by_object(l, &outsider); }, KAVU_ERR_NO_DATA},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.what;
    }
    // Nothing was written and nothing changed.
    EXPECT_EQ(element, &outsider);
    EXPECT_EQ(number, 77u);
    EXPECT_EQ(iterator, nullptr);
    // A refused destroy leaves the handle as it was; it is cleared on success only.
    EXPECT_EQ(bad, reinterpret_cast<kavu_collection_t *>(&foreign));
    EXPECT_EQ(foreign.classId, PATHTRACE_NODE_CLASS);
    EXPECT_EQ(contents(), (std::vector<int>{10, 11}));
    EXPECT_EQ(kavu_collection_release_fn(nullptr), nullptr);
    EXPECT_EQ(kavu_collection_release_fn(bad), nullptr);
}

TEST_F(Collection, AllocationFailuresLeaveTheListUnchanged)
{
    fill({0});
    // Arms the next allocation alone to fail, once, so the add has to leave both the elements and
    // the tail as they were.
    kavu_alloc_fail_at(1, 0);
    EXPECT_EQ(list->add(list, &values[1]), KAVU_ERR_MEM_FAIL);
    EXPECT_EQ(contents(), std::vector<int>{10});
    kavu_iterator_t *iterator = nullptr;
    // The first injected failure is spent by the add, so it is armed again for the iterator.
    kavu_alloc_fail_at(1, 0);
    EXPECT_EQ(list->get_iterator(list, &iterator), KAVU_ERR_MEM_FAIL);
    EXPECT_EQ(iterator, nullptr);
    kavu_alloc_fail_reset();
    fill({1});  // the tail is intact after the failed add
    EXPECT_EQ(contents(), (std::vector<int>{10, 11}));

    kavu_alloc_fail_at(1, 0);
    EXPECT_EQ(kavu_linked_list_new(nullptr, nullptr, nullptr, 0), nullptr);
    // With injection off, the null below can only come from the flags argument, not from a lack of
    // memory.
    kavu_alloc_fail_reset();
    EXPECT_EQ(kavu_linked_list_new(nullptr, nullptr, nullptr, 1), nullptr);  // no flags defined
}

TEST_F(Collection, IteratorWalksFirstToLast)
{
    fill({0, 1, 2});
    kavu_iterator_t *iterator = nullptr;
    ASSERT_EQ(list->get_iterator(list, &iterator), KAVU_OK);
    std::vector<int> seen;
    void *element = nullptr;
    // The iterator starts before the first element. The loop ends on any status but KAVU_OK, so
    // the comparison after it tells whether the walk was complete.
    while (kavu_iterator_next(iterator, &element) == KAVU_OK) {
        seen.push_back(*static_cast<int *>(element));
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(kavu_iterator_next(iterator, &element), KAVU_ERR_NO_DATA);  // stays at the end
    EXPECT_EQ(kavu_iterator_next(iterator, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_iterator_next(nullptr, &element), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_iterator_next(reinterpret_cast<kavu_iterator_t *>(list), &element),
              KAVU_ERR_BAD_ARGUMENT);  // a collection is not an iterator
    EXPECT_EQ(kavu_iterator_destroy(&iterator), KAVU_OK);
    EXPECT_EQ(iterator, nullptr);
    // The first destroy set the handle to null, so a second one is refused as a bad argument and
    // frees nothing twice.
    EXPECT_EQ(kavu_iterator_destroy(&iterator), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_iterator_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);

    kavu_collection_t *empty = kavu_linked_list_new(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    // An empty list still gives an iterator; that there is nothing to walk shows at the first
    // step.
    ASSERT_EQ(empty->get_iterator(empty, &iterator), KAVU_OK);
    EXPECT_EQ(kavu_iterator_next(iterator, &element), KAVU_ERR_NO_DATA);
    kavu_iterator_destroy(&iterator);
    empty->destroy(&empty);
}

}  // namespace
