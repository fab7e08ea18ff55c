// lwIP build options: an IPv6-only stack on the kernel (NO_SYS 0) with static memory pools.
// The pools below are exactly the sixteen that `netstat -s` lists, in the stack's order.
#ifndef PELORIX_LWIPOPTS_H
#define PELORIX_LWIPOPTS_H

// ---- System -------------------------------------------------------------------------------
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
// Every raw-API call into the stack checks that its caller holds the core lock.
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
// Received frames are queued to the stack thread (the TCPIP_MSG_INPKT pool), not fed in under
// the core lock from the driver's thread.
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
// The system layer ignores thread priorities; every stack thread runs at the service priority.
#define TCPIP_THREAD_PRIO 16
#define TCPIP_MBOX_SIZE 6
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_RAW_RECVMBOX_SIZE 4
#define DEFAULT_UDP_RECVMBOX_SIZE 4
#define DEFAULT_TCP_RECVMBOX_SIZE 4
#define DEFAULT_ACCEPTMBOX_SIZE 4

// ---- Memory -------------------------------------------------------------------------------
// Heap allocations (PBUF_RAM, mDNS packets) go to the firmware's memory manager via malloc.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
// Pointer alignment: 4 on the Cortex-M4F, and what the pool elements need on a 64-bit host.
#define MEM_ALIGNMENT __SIZEOF_POINTER__

// Pool counts, in the order lwIP declares the pools.
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_TCP_PCB 4
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_TCP_SEG 9
#define MEMP_NUM_FRAG_PBUF 0
#define MEMP_NUM_NETBUF 2
#define MEMP_NUM_NETCONN 0
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 12
// Three cyclic IPv6 timers, the TCP timer while a connection is open and the mDNS probe timer:
// an exhausted pool is an assertion in lwIP, not a soft failure.
#define MEMP_NUM_SYS_TIMEOUT 5
#define MEMP_NUM_ND6_QUEUE 8
// Shared by IPv4 and IPv6 reassembly; with none, fragmented datagrams are dropped.
#define MEMP_NUM_REASSDATA 0
#define MEMP_NUM_MLD6_GROUP 4
#define MEMP_NUM_PBUF 16
#define PBUF_POOL_SIZE 32
// One 1500-byte MTU frame's IP packet per pool buffer.
#define PBUF_POOL_BUFSIZE 1500

// ---- Protocols ----------------------------------------------------------------------------
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 1
#define LWIP_IPV6_ND 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
// Reassembly keeps its bookkeeping in the fragment header's 8 bytes, which holds a pointer only
// on a 32-bit core; a 64-bit host build copies the header aside (lwIP asserts otherwise).
#if __SIZEOF_POINTER__ > 4
#define IPV6_FRAG_COPYHEADER 1
#endif
#define LWIP_ND6_QUEUEING 1
#define LWIP_IPV6_DHCP6 0
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ALTCP 0
#define LWIP_DNS 0
// An IPv6 MTU of 1500 less the IPv6 and TCP headers.
#define TCP_MSS 1440

// ---- APIs ---------------------------------------------------------------------------------
// The raw API under the core lock is what the firmware uses; netconn is compiled in for its
// pools, sockets are not.
#define LWIP_NETCONN 1
#define LWIP_SOCKET 0
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_NETIF_API 0
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
// Address changes reach the mDNS responder (it announces again) and Matter (it re-advertises).
#define LWIP_NETIF_EXT_STATUS_CALLBACK 1

// ---- mDNS ---------------------------------------------------------------------------------
#define LWIP_MDNS_RESPONDER 1
// The responder keeps its per-interface state in the interface's client data slot.
#define LWIP_NUM_NETIF_CLIENT_DATA 1
// Matter's commissionable service and one operational service per fabric (five).
#define MDNS_MAX_SERVICES 6

// ---- Statistics ---------------------------------------------------------------------------
#define LWIP_STATS 1
#define MEMP_STATS 1
#define SYS_STATS 1
// Also keeps each pool's name in its statistics, which `netstat -s` prints.
#define LWIP_STATS_DISPLAY 1

#endif  // PELORIX_LWIPOPTS_H
