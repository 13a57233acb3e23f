#include "Application.h"
#include "Fonts.h"
#include "Unit1.h"

int main(int, char **argv)
{
    return Application::Run(argv[0], [] {
        Fonts::substituteNearestFaces();
        return std::make_unique<TForm1>();
    });
}
