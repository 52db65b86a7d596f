#include "LanthorApp.h"

int main(int argc, char* argv[])
{
    Lanthor::LanthorApp app;
    return app.Run(argc, argv);
}
