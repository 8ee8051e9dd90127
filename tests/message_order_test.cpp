// The order of what workers say: by place, however the places finish.
#include "message_order.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MessageOrder, PrintsByPlaceOnceEachAndOnlyBeforeALimit) {
  using Place = std::vector<unsigned>;
  Message_order<Place> order;
  order.keep({0, 2}, "c\n");
  order.keep({}, "a\n");
  order.keep({1}, "e\n");
  order.keep({0}, "b\n");
  order.keep({0, 2, 0}, "d\n");
  order.keep({0, 3}, "");
  std::ostringstream out;
  // The limit is exclusive: the message kept at {0, 2, 0} itself waits, as does {1}, which sorts
  // after it.
  const Place limit{0, 2, 0};
  order.print(out, &limit);
  // A place's own before its children's; children in their order.
  EXPECT_EQ(out.str(), "a\nb\nc\n");
  order.print(out);
  EXPECT_EQ(out.str(), "a\nb\nc\nd\ne\n");
  order.print(out);
  EXPECT_EQ(out.str(), "a\nb\nc\nd\ne\n");
}

TEST(StreamedOrder, EachPlaceComesOutOnceEveryPlaceBeforeItIsDone) {
  std::ostringstream out;
  // The callback's text for a place goes out just ahead of the text given to done() for it; an
  // empty string adds nothing.
  Streamed_order order(out, 4, [](std::size_t place) { return place == 2 ? std::string("also 2\n") : std::string(); });
  order.done(1, "one\n");
  EXPECT_EQ(out.str(), "");
  order.done(3, "");
  // Place 0 releases 1 as well, but 3 still waits for 2.
  order.done(0, "zero\n");
  EXPECT_EQ(out.str(), "zero\none\n");
  order.done(2, "two\n");
  EXPECT_EQ(out.str(), "zero\none\nalso 2\ntwo\n");
}

TEST(StreamedOrder, PlacesFinishedOnManyThreadsComeOutInOrder) {
  constexpr std::size_t places = 2000;
  std::ostringstream out;
  Streamed_order order(out, places);
  std::vector<std::thread> threads;
  for (std::size_t first = 0; first < 4; ++first) {
    threads.emplace_back([&order, first] {
      // Each thread walks down one remainder modulo 4, so place 0, which all output waits for, is
      // the last of its thread.
      for (std::size_t place = places - 1 - first;; place -= 4) {
        order.done(place, std::to_string(place) + "\n");
        // The break must precede the subtraction: place is unsigned, and 3 - 4 would wrap to a
        // huge value.
        if (place < 4) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string expected;
  for (std::size_t place = 0; place < places; ++place) expected += std::to_string(place) + "\n";
  EXPECT_EQ(out.str(), expected);
}

}  // namespace
