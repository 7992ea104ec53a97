/*
 * Runs the launch and exit hooks against the fake engine: a complete image set starts one process,
 * and stopping reaps it and clears the mode.
 */
#include "app/engine_launch.h"
#include "engine/engine_port_fixture.h"

namespace corvalent::testing {
namespace {

class EngineLaunch : public EnginePortTest {};

ENGINE_TESTS_FOR_BOTH_DIALECTS(EngineLaunch);

TEST_P(EngineLaunch, StartsTheImageEngineAndStopsItAtExit) {
  make_image_set_complete(models_);
  engine_start_at_launch(app_, state_);
  const pid_t pid = engine_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(engine_mode(), "image");
  EXPECT_FALSE(state_.last_engine_error.lock()->has_value());
  EXPECT_TRUE(wait_for_sd_server(state_.engine_port, 60).ok());

  engine_stop_at_exit(state_);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(engine_pid(), -1);
  EXPECT_FALSE(engine_mode().has_value());
  // With no child recorded any more, a repeated stop must return normally.
  engine_stop_at_exit(state_);
}

TEST_P(EngineLaunch, OnlyAVideoSetStartsNothing) {
  make_video_set_complete(models_);
  engine_start_at_launch(app_, state_);
  // engine_pid() gives -1 for an empty child slot.
  EXPECT_EQ(engine_pid(), -1);
}

}  // namespace
}  // namespace corvalent::testing
