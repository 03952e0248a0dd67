// The motor start-up on the simulated pan-tilt head: calibration once per boot, a restart that only
// tells the head where it stands unless a move had not stored where it left the head, the boot after an automatic upgrade, the sleep position, stored
// positions that are not positions, and the status callback that the detection library follows.
#include "algo_test_env.h"
#include "media_test_env.h"

#include "zel_algo_motion.h"
#include "zel_db/zel_db.h"
#include "zel_detection.h"
#include "zel_motor.h"
#include "zel_peripheral_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

extern "C" int gs_zelmar_app_running;
int gs_zelmar_app_running = 1;

namespace {

using namespace std::chrono_literals;
using mediatest::store;
using mediatest::setting;
using algotest::param_int;

size_t count_calls(const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &c : periph_test_calls())
        n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool head_at(int x, int y)
{
    const periph_head_state h = periph_test_head();
    return !h.moving && std::lround(h.x) == x && std::lround(h.y) == y;
}

class MotorStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = std::make_unique<mediatest::Env>();
        ASSERT_EQ(zel_api_peripheral_init(), 0);
        int32_t fast = 10;
        ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &fast, sizeof fast), 0);
        periph_test_clear_calls();
    }
    // The head started at a stored [50,50] and one tracking step away from it (more to the right).
    static void track_one_step_from_home()
    {
        store("NVM.IPC:motor", "[50,50]");
        EXPECT_EQ(zel_motor_init(), 0);
        ASSERT_TRUE(zeltest::wait_until([] { return head_at(50, 50); }, 10s));
        ASSERT_EQ(motion_track_init(), 0);
        ASSERT_EQ(motion_track_mode_config(1), 0);
        const zel_algo_angle_t object = {0, -40, 0};
        motion_track_angle_config(&object);
        ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().x > 55 && !periph_test_head().moving; }, 5s));
    }
    std::unique_ptr<mediatest::Env> env_;
};

TEST_F(MotorStart, FirstBootCalibratesASecondStartOnlyTellsThePosition)
{
    store("NVM.IPC:motor", "[80,35]");
    store("NVM.VIDEO:flip", "1");
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[80,35])"), 1u);
    EXPECT_EQ(setting("RAM.RUN:motor_reset"), "1");
    EXPECT_EQ(periph_test_head().flip, 1);
    EXPECT_EQ(count_calls("zel_api_ptz_prop_set(4,1)"), 1u) << "the status callback";
    ASSERT_TRUE(zeltest::wait_until([] { return head_at(80, 35); }, 10s));

    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control("), 0u) << "calibrated once per boot";
    EXPECT_EQ(count_calls("zel_api_ptz_prop_set(2,8)"), 1u);
    EXPECT_TRUE(head_at(80, 35));
}

TEST_F(MotorStart, ARestartWhileTrackingHasTheHeadAwayCalibrates)
{
    ASSERT_NO_FATAL_FAILURE(track_one_step_from_home());
    EXPECT_EQ(motion_task_exit(), 0); // the program ends before the way back

    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[50,50])"), 1u) << "the head is not where it was stored";
    EXPECT_EQ(count_calls("zel_api_ptz_prop_set(2,8)"), 0u);

    // Restarted again before that calibration ended: nothing tells where it left the head.
    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[50,50])"), 1u) << "the calibration was cut short";
    ASSERT_TRUE(zeltest::wait_until([] { return head_at(50, 50); }, 10s));

    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control("), 0u) << "calibrated once for that move";
}

TEST_F(MotorStart, TheBootAfterAnAutomaticUpgradeClearsItsFlag)
{
    store("NVM.IPC:motor", "[30,70]");
    store("NVM.IPC:motor_auto_ota_flag", "1");
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control("), 0u);
    EXPECT_EQ(count_calls("zel_api_ptz_prop_set(2,8)"), 1u);
    EXPECT_TRUE(head_at(30, 70)) << "told where it stands, without moving";
    EXPECT_EQ(setting("NVM.IPC:motor_auto_ota_flag"), "0");
    EXPECT_EQ(setting("RAM.RUN:motor_reset"), "1");
}

// An automatic upgrade stops tracking before its way back; its reboot forgets what the RAM store
// held: the boot after it still knows where the head stands.
TEST_F(MotorStart, TheBootAfterAnAutomaticUpgradeThatStoppedTrackingAwayKnowsWhereTheHeadIs)
{
    ASSERT_NO_FATAL_FAILURE(track_one_step_from_home());
    const periph_head_state away = periph_test_head();
    const std::string here = "[" + std::to_string(std::lround(away.x)) + "," + std::to_string(std::lround(away.y)) + "]";
    store("NVM.IPC:motor_auto_ota_flag", "1"); // "start_auto_ota"
    EXPECT_EQ(motion_task_exit(), 0);
    store("RAM.RUN:motor_reset", ""); // the reboot
    store("RAM.RUN:motor_away", "");

    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    const bool calibrated = count_calls("zel_api_ptz_control(1,") == 1;
    EXPECT_TRUE(calibrated || setting("NVM.IPC:motor") == here) << setting("NVM.IPC:motor") << " " << here;
}

TEST_F(MotorStart, AsleepWithASleepAngleItCalibratesToTheSleepPosition)
{
    store("NVM.IPC:motor", "[30,70]");
    store("NVM.IPC:power", "0");
    store("NVM.IPC:sleep_angle", "1");
    store("NVM.IPC:sleep_motor", "[0,90]");
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[0,90])"), 1u);
    ASSERT_TRUE(zeltest::wait_until([] { return head_at(0, 90); }, 10s));

    // A restart while the head was on its way to sleep: the position stored is where it now is, so
    // that the wake-up's go-to back to [30,70] is not skipped as already there.
    store("NVM.IPC:motor", "[30,70]");
    store("RAM.RUN:motor_away", "1");
    zel_ptz_point_t between{10, 80};
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_POSITION, &between, sizeof between), 0);
    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[0,90])"), 1u);
    ASSERT_TRUE(zeltest::wait_until([] { return head_at(0, 90); }, 10s));
    EXPECT_EQ(setting("NVM.IPC:motor"), "[0,90]");
}

TEST_F(MotorStart, AStoredPositionGoesAsItIsAndTextThatIsNoneGivesTheMiddle)
{
    store("NVM.IPC:motor", "[120,35]");
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[120,35])"), 1u);
    EXPECT_TRUE(zeltest::wait_until([] { return head_at(100, 35); }, 10s)) << "stopped at the end of its travel";

    store("RAM.RUN:motor_reset", "0");
    store("NVM.IPC:motor", "[20,20]");
    store("NVM.IPC:power", "0");
    store("NVM.IPC:sleep_angle", "1");
    store("NVM.IPC:sleep_motor", "[0,9");
    periph_test_clear_calls();
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(count_calls("zel_api_ptz_control(1,-1,8,[50,50])"), 1u);
    EXPECT_EQ(count_calls("zel_api_ptz_control("), 1u);
}

TEST_F(MotorStart, TheDetectionLibraryFollowsTheMotorStatus)
{
    store("RAM.RUN:motor_reset", "1");
    EXPECT_EQ(zel_motor_init(), 0);
    EXPECT_EQ(motor_running_status_get(), 0);
    int32_t slow = 2;
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &slow, sizeof slow), 0);
    zel_ptz_point_t far{0, 0};
    ASSERT_EQ(zel_api_ptz_control(ZEL_PTZ_CMD_GOTO, -1, &far, sizeof far, nullptr), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return param_int(ZEL_ALGO_PARAM_MOTOR_STATUS) == 1; }, 5s));
    EXPECT_EQ(motor_running_status_get(), 1);
    ASSERT_TRUE(zeltest::wait_until([] { return head_at(0, 0); }, 10s));
    EXPECT_TRUE(zeltest::wait_until([] { return param_int(ZEL_ALGO_PARAM_MOTOR_STATUS) == 0; }, 1s));
    EXPECT_EQ(motor_running_status_get(), 0);

    status_handle(2);
    EXPECT_EQ(motor_running_status_get(), 0) << "other values are ignored";
    EXPECT_EQ(param_int(ZEL_ALGO_PARAM_MOTOR_STATUS), 0);
    status_handle(4);
    EXPECT_EQ(param_int(ZEL_ALGO_PARAM_MOTOR_STATUS), 1);
    status_handle(0);
    EXPECT_EQ(param_int(ZEL_ALGO_PARAM_MOTOR_STATUS), 0);
}

} // namespace
