/* A libspnav application that prints what it receives, one line an event, for the system test:
 * "connected PID INODE" once its connection stands (the inode of its socket, so that the test
 * can tell a new connection from the old one), then "motion X Y Z RX RY RZ" and
 * "button N press|release", and "lost" when the connection ends. It never reconnects, as most
 * applications built with libspnav do not. */
#include <spnav.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void) {
  if (spnav_open() == -1) {
    fprintf(stderr, "spnav_watch: cannot connect to the spacenav socket\n");
    return 1;
  }
  struct stat connection;
  if (fstat(spnav_fd(), &connection) != 0) {
    perror("spnav_watch: fstat");
    return 1;
  }
  printf("connected %ld %lu\n", (long)getpid(), (unsigned long)connection.st_ino);
  fflush(stdout);
  spnav_event event;
  while (spnav_wait_event(&event) != 0) {
    if (event.type == SPNAV_EVENT_MOTION) {
      printf("motion %d %d %d %d %d %d\n", event.motion.x, event.motion.y, event.motion.z,
             event.motion.rx, event.motion.ry, event.motion.rz);
    } else if (event.type == SPNAV_EVENT_BUTTON) {
      printf("button %d %s\n", event.button.bnum, event.button.press ? "press" : "release");
    }
    fflush(stdout);
  }
  printf("lost\n");
  return 1;
}
