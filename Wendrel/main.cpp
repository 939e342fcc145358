#include "Wendrel.h"

int main(int argc, char** argv) {
    return wendrel::wendrelMain(argc, argv);
}
