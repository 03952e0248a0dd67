// The pan-tilt bridge: turns, stops, re-homing and go-to requests on the peripheral library's motor,
// with the microphone gain lowered while a turn runs, and the callbacks that store the head's position
// under "NVM.IPC:motor" and report motor results to the phone.
#pragma once

#include "zel_peripheral.h"

#ifdef __cplusplus
extern "C" {
#endif

// Direction codes 1 to 4 of the phone; -1 for another code, else 0.
int ptz_control_turn(int cmd);
int ptz_control_stop(void);
int ptz_control_reset(void);
int ptz_control_reset_point(int x, int y);
int ptz_control_goto_point(int x, int y);
// Runs `send(arg)` (tracking's step) under the lock the moves are sent with and gives how many
// moves (turns, go-tos, calibrations) the control call took from the bridge until then: a move of
// the app's goes out wholly before the step (counted) or after it. Motion tracking compares the
// count across its wait, so that its way back never undoes a move asked for meanwhile, and still
// runs after a move the motor refused or failed.
uint32_t ptz_control_send_counted(void (*send)(void *), void *arg);
// Sends tracking's way back, a go-to to (x, y), unless the count has moved on from `moves`, checked
// under the lock the moves are sent with, so that no move can come between the check and the send;
// the control call's result in `ret`. 1 when sent, 0 when dropped. Not counted as a move; where it
// ends (arrived, or stopped by the phone) is stored like a go-to's, without a report to the phone;
// when it fails in the motor, `failed` (may be NULL) is called from the motor's callback.
int ptz_control_goto_unless_moved(uint32_t moves, int x, int y, int *ret, void (*failed)(void));
// Stores (x, y), where tracking left the head, unless the count has moved on from `moves`; 1 when
// stored.
int ptz_control_store_unless_moved(uint32_t moves, int x, int y);
// Moves sent through the bridge so far (tracking's steps and way back included).
uint32_t ptz_control_sends(void);
// Clears the away mark unless a move was sent since the count was `sends` (a calibration of the
// start-up that arrived); 1 when cleared.
int ptz_control_rest_unless_sent(uint32_t sends);
// Values parsed from "NVM.IPC:motor" "[x,y]" (2 on success).
int get_current_motor_position(int *x, int *y);

void PTZ_control_callback(int event, zel_ptz_result_t *result, void *value);
void goto_point_callback(int event, zel_ptz_result_t *result, void *value);
void motor_reset_callback(int event, zel_ptz_result_t *result, void *value);

extern int if_change_mic_gain;

#ifdef __cplusplus
}
#endif
