/* An application of the installed package: built with the flags of `pkg-config vrxrp32` and
 * linked against the installed libVRXRP32.so. It prints the library's version, connects a
 * J1939 client through the prefix's VRXRP32.INI, opens every filter and waits for one
 * message. Exit code 0 when a message arrived. */
#include <stdio.h>

#include <zel/rp1210a.h>

int main(void) {
  char major[8] = {0}, minor[8] = {0}, apiMajor[8] = {0}, apiMinor[8] = {0};
  char text[ZEL_RP1210_ERROR_TEXT_SIZE] = {0};
  char message[2000];

  RP1210_ReadVersion(major, minor, apiMajor, apiMinor);
  printf("version %s.%s, API %s.%s\n", major, minor, apiMajor, apiMinor);
  int16_t client = RP1210_ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (client < 0 || client > 15) {
    RP1210_GetErrorMsg(client, text);
    printf("connect: %d %s\n", client, text);
    return 1;
  }
  RP1210_SendCommand(RP1210_Set_All_Filters_States_to_Pass, client, message, 0);
  int16_t n = RP1210_ReadMessage(client, message, sizeof message, 1); /* blocking */
  printf("client %d read %d bytes\n", client, n);
  RP1210_ClientDisconnect(client);
  return n > 0 ? 0 : 1;
}
