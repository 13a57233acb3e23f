#pragma once

#include "PortOne.h"

#include <QApplication>
#include <QTest>

// QTEST_MAIN for tests that use port 1: the private namespace is entered before Qt starts threads.
#define PORT_ONE_TEST_MAIN(TestObject)                                                                                 \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        PortOne::enterPrivateNamespace(nullptr);                                                                       \
        QApplication app(argc, argv);                                                                                  \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
