/* The public header must be valid C: compiled as C11 with every warning. */
#include "nvkeep.h"

int main(void) {
    int (*calls[])(void) = {NvKeep_StartUpdate, NvKeep_Cancel, NvKeep_Commit};
    return (int)(sizeof calls / sizeof calls[0]) - 3;
}
