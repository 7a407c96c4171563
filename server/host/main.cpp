// The entry of the program TarvelServer.
#include "server/host/uTarvelServerApp.h"

int main(int argc, char** argv) { return RunTarvelServer(argc, argv); }
