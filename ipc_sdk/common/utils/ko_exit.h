// What every end of the process that the program decides itself does first (a signal, a media fetch
// that keeps failing, a thread found dead): the start scripts still running are ended, the periods
// being recorded are committed and the settings waiting for the timed save are saved, each bounded,
// since the process ends right after either way.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void ko_exit_prepare(void);

#ifdef __cplusplus
}
#endif
